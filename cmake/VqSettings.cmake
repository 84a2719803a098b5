# Build settings compiled into generated/build_settings.hpp. The repository holds no real secret or key:
# an empty value gives the behaviour of a build without that setting.
set(VQ_FLAVOUR "release" CACHE STRING "App identifier flavour: release or dev")
set_property(CACHE VQ_FLAVOUR PROPERTY STRINGS release dev)
set(VQ_UPDATE_PUBLIC_KEY "" CACHE STRING
    "The updater's public key: the base64 of the minisign public key file (152 characters); empty: no updater")
set(VQ_UPDATE_TARGET "windows" CACHE STRING "Update target: windows, macos or none")
set_property(CACHE VQ_UPDATE_TARGET PROPERTY STRINGS windows macos none)
# An empty target was the default before the target had names: it reads as the default now.
if(VQ_UPDATE_TARGET STREQUAL "")
  set_property(CACHE VQ_UPDATE_TARGET PROPERTY VALUE "windows")
endif()
if(NOT VQ_UPDATE_TARGET MATCHES "^(windows|macos|none)$")
  message(FATAL_ERROR "VQ_UPDATE_TARGET must be windows, macos or none")
endif()
set(VQ_UPDATE_HOST "" CACHE STRING "The update host's name (manifest and installers); empty: none")
option(VQ_UPDATE_AD_HOC "The build is signed ad hoc (the updater then refuses to run)" OFF)
# Development builds that read a local update feed set one of these; the updater offers no local feed.
option(VQ_UPDATE_DEV_SWITCH_1 "Development build: the first local-feed switch" OFF)
option(VQ_UPDATE_DEV_SWITCH_2 "Development build: the second local-feed switch" OFF)
if(NOT VQ_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "VQ_UPDATE_PUBLIC_KEY must be base64 text")
endif()
if(NOT VQ_UPDATE_HOST MATCHES "^([a-z0-9]([a-z0-9.-]*[a-z0-9])?)?$")
  message(FATAL_ERROR "VQ_UPDATE_HOST must be a host name in lower case")
endif()
set(VQ_ANALYTICS_ENDPOINT "" CACHE STRING "Analytics ingest endpoint")
set(VQ_ANALYTICS_APP_SECRET "" CACHE STRING "Analytics application secret")
set(VQ_CLOUD_HOST "" CACHE STRING "Cloud API host")
set(VQ_RELAY_HOST "" CACHE STRING "Speech host (its https requests and the speech relay)")
set(VQ_CLOUD_APP_SECRET "" CACHE STRING "Application secret sent to the cloud API host")
set(VQ_SPEECH_APP_SECRET "" CACHE STRING "Application secret sent to the speech host")
# This machine has no Windows version to read: the version probe answers this one.
set(VQ_WINDOWS_VERSION "10.0.22631" CACHE STRING "The Windows version the program reports (major.minor.build)")
if(NOT VQ_WINDOWS_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VQ_WINDOWS_VERSION must be three dotted numbers (major.minor.build)")
endif()
# The fixed links the link rules compare against, and the product web site's root. The page's own pre-check of
# links takes the same values.
set(VQ_WEBSITE_URL "https://velquarin.com/" CACHE STRING "Product web site root (https, ending in /)")
set(VQ_SITE_HOST "velquarin.com" CACHE STRING "The maker's web site host (13 characters)")
set(VQ_SUPPORT_MAIL_LINK "mailto:support@velquarin.com" CACHE STRING "Support mail link (mailto:, 28 characters)")
set(VQ_EXTENSION_STORE_URL "https://chromewebstore.google.com/detail/velquarin/kcmhnlbojpfdmaiegfnaldbpkjochmfe"
    CACHE STRING "The browser extension's store page (https, 83 characters)")
set(VQ_MEETING_HOME_URL "https://meet.google.com/" CACHE STRING "The meeting site's home page (https, path /, 24 characters)")
if(NOT VQ_FLAVOUR MATCHES "^(release|dev)$")
  message(FATAL_ERROR "VQ_FLAVOUR must be release or dev")
endif()
# vq_check_link(VAR LENGTH REGEX): the setting has that length and form, or the configuration stops.
function(vq_check_link var length regex)
  string(LENGTH "${${var}}" actual)
  if(NOT actual EQUAL length OR NOT "${${var}}" MATCHES "${regex}")
    message(FATAL_ERROR "${var} must be ${length} characters matching ${regex}; it is \"${${var}}\"")
  endif()
endfunction()
vq_check_link(VQ_SITE_HOST 13 "^[a-z0-9][a-z0-9.-]*[a-z0-9]$")
vq_check_link(VQ_SUPPORT_MAIL_LINK 28 "^mailto:[^?#]+@[^?#]+$")
vq_check_link(VQ_EXTENSION_STORE_URL 83 "^https://[a-z0-9.-]+/[^?#]*$")
vq_check_link(VQ_MEETING_HOME_URL 24 "^https://[a-z0-9.-]+/$")
# The site's pages are opened from the dashboard, so the root must be on the site host in its canonical form.
if(NOT VQ_WEBSITE_URL STREQUAL "https://${VQ_SITE_HOST}/")
  message(FATAL_ERROR "VQ_WEBSITE_URL must be https://${VQ_SITE_HOST}/ (the site host's root)")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)

# Inside a function CMAKE_CURRENT_LIST_DIR names the caller's folder, and the fuzz project has its own source dir.
set(VQ_SETTINGS_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# vq_service_settings(OUT_DIR PREFIX): writes OUT_DIR/service_settings_values.hpp, the settings of the services
# the program reaches over the network, from the variables PREFIX_UPDATE_PUBLIC_KEY, PREFIX_ANALYTICS_ENDPOINT, ...
function(vq_service_settings out_dir prefix)
  foreach(name UPDATE_PUBLIC_KEY UPDATE_TARGET UPDATE_HOST ANALYTICS_ENDPOINT ANALYTICS_APP_SECRET CLOUD_HOST
               RELAY_HOST CLOUD_APP_SECRET SPEECH_APP_SECRET)
    set(VQ_SV_${name} "${${prefix}_${name}}")
  endforeach()
  foreach(name UPDATE_AD_HOC UPDATE_DEV_SWITCH_1 UPDATE_DEV_SWITCH_2)
    if(${prefix}_${name})
      set(VQ_SV_${name} true)
    else()
      set(VQ_SV_${name} false)
    endif()
  endforeach()
  configure_file(${VQ_SETTINGS_TEMPLATES}/service_settings_values.hpp.in ${out_dir}/service_settings_values.hpp
                 @ONLY)
endfunction()
# The program's own, from the cache.
vq_service_settings(${CMAKE_BINARY_DIR}/generated VQ)

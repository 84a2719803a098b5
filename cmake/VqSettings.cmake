# Build settings compiled into generated/build_settings.hpp. The repository holds no real secret or key:
# an empty value gives the behaviour of a build without that setting.
set(VQ_FLAVOUR "release" CACHE STRING "App identifier flavour: release or dev")
set_property(CACHE VQ_FLAVOUR PROPERTY STRINGS release dev)
set(VQ_UPDATE_PUBLIC_KEY "" CACHE STRING "Update manifest public key (minisign text); empty: no updater")
set(VQ_UPDATE_TARGET "" CACHE STRING "Update target name")
set(VQ_ANALYTICS_ENDPOINT "" CACHE STRING "Analytics ingest endpoint")
set(VQ_ANALYTICS_APP_SECRET "" CACHE STRING "Analytics application secret")
set(VQ_CLOUD_HOST "" CACHE STRING "Cloud API host")
set(VQ_RELAY_HOST "" CACHE STRING "Speech host (its https requests and the speech relay)")
set(VQ_CLOUD_APP_SECRET "" CACHE STRING "Application secret sent to the cloud API host")
set(VQ_SPEECH_APP_SECRET "" CACHE STRING "Application secret sent to the speech host")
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

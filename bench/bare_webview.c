/* The start-up benchmark's reference: a bare WebKitGTK window, the least a desktop program that shows the
 * dashboard's three page files can do. It loads dashboard.html from the folder it is given (with its script and
 * style sheet beside it) into a 640 by 780 window that it presents, as the program presents its dashboard (the web
 * view of a window that was never given the focus drops its 2 MiB backing store 10 s after its last paint, which
 * an active one keeps), and, once the page's first frame is on screen (two animation
 * frames after DOMContentLoaded, as the program measures its own), prints the milliseconds since its process
 * started, then stays until it is ended. Its web context and view settings are the program's own (an ephemeral
 * context with the document viewer's cache model, software rendering, no developer extras, no windows opened by
 * scripts, no file access from file addresses): WebKit's defaults paint seconds later on a virtual display, which
 * would make any program look fast beside it.
 * Usage: bare_webview <page folder> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPaintScript[] =
    "(() => {"
    "  if (window.top !== window) return;"
    "  const report = () => window.webkit.messageHandlers.painted.postMessage('');"
    "  const afterFirstFrame = () => requestAnimationFrame(() => requestAnimationFrame(report));"
    "  if (document.readyState === 'loading') {"
    "    document.addEventListener('DOMContentLoaded', afterFirstFrame, { once: true });"
    "  } else {"
    "    afterFirstFrame();"
    "  }"
    "})();";

/* The process's age from its start time in /proc/self/stat (field 22, in clock ticks since boot). */
static unsigned long long ms_since_process_start(void) {
  FILE* stat = fopen("/proc/self/stat", "r");
  if (stat == NULL) return 0;
  char text[1024];
  size_t n = fread(text, 1, sizeof text - 1, stat);
  fclose(stat);
  text[n] = '\0';
  char* pos = strrchr(text, ')');
  if (pos == NULL) return 0;
  pos += 2;
  for (int field = 3; field < 22 && pos != NULL; ++field) {
    pos = strchr(pos, ' ');
    if (pos != NULL) ++pos;
  }
  if (pos == NULL) return 0;
  unsigned long long start_ticks = strtoull(pos, NULL, 10);
  long hz = sysconf(_SC_CLK_TCK);
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  unsigned long long now_ms = (unsigned long long)now.tv_sec * 1000ULL + (unsigned long long)now.tv_nsec / 1000000ULL;
  unsigned long long start_ms = start_ticks * 1000ULL / (unsigned long long)hz;
  return now_ms > start_ms ? now_ms - start_ms : 0;
}

static void painted_cb(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  gboolean* reported = data;
  if (*reported) return;
  *reported = TRUE;
  fprintf(stderr, "bare: first paint since_start_ms=%llu\n", ms_since_process_start());
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <page folder>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar* page = g_build_filename(argv[1], "dashboard.html", NULL);
  gchar* uri = g_filename_to_uri(page, NULL, NULL);
  g_free(page);
  if (uri == NULL) {
    fprintf(stderr, "bare: no page folder %s\n", argv[1]);
    return 2;
  }

  static gboolean reported = FALSE;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-received::painted", G_CALLBACK(painted_cb), &reported);
  webkit_user_content_manager_register_script_message_handler(manager, "painted");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 780);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, NULL));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}

#include "shell/gtk/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "activity/activity.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/desktop_os.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/status_icon.h"
#include "shell/gtk/ui_task.h"

namespace kes::shell::gtk {
namespace {

// Calls from the page in progress at once; more get an error at once.
constexpr int kMaxCallsInFlight = 64;
constexpr size_t kMaxCallBytes = 8u << 20;
constexpr std::string_view kUrlScheme = "kestrune://";

}  // namespace

struct WindowShell::State {
  Router* router = nullptr;  // set by Run
  WindowOptions options;
  WindowHooks hooks;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool startupRun = false;
  // Started with --background and not yet asked to show the window.
  bool background = false;
  std::unique_ptr<StatusIcon> statusIcon;
  GtkWidget* quitDialog = nullptr;
  // UI task only.
  bool pageReady = false;
  PageEventQueue events;
  std::atomic<int> callsInFlight{0};
  // Signalled when a call's task is done with this state.
  Mutex callsMu;
  std::condition_variable callsDone;
  // File dialogs a page call waits for; answered when the window closes,
  // so no call waits for a UI loop that has ended.
  Mutex dialogMu;
  bool closed KES_GUARDED_BY(dialogMu) = false;
  std::set<std::shared_ptr<std::promise<Result<std::string>>>> dialogs KES_GUARDED_BY(dialogMu);

  explicit State(WindowOptions o) : options(std::move(o)) {}

  void deliver(const std::string& encodedEvent);
  void deliverFromAnyTask(const std::string& encodedEvent);
  void answerDialogs();
  void pageBecameReady();
  void createWindow();
  void showWindow();
  void runStartup();
  void onPrimaryStartup();
  void requestQuit();
  void askBeforeQuitting(int inUse);
  void quit();
  WebKitWebView* createView();
  void handleCall(JSCValue* message, WebKitScriptMessageReply* reply);
  Result<std::string> dispatch(const std::string& body);
  void runTestScript();
};

namespace {

std::string dataDirectoryFor(const WindowOptions& options) {
  if (!options.dataDirectory.empty()) return options.dataDirectory;
  gchar* dir = g_build_filename(g_get_user_data_dir(), "kestrune", "webview", nullptr);
  std::string out = dir;
  g_free(dir);
  return out;
}

// TRUE: the reply is ours to send, later, from the UI loop.
gboolean onCallMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WindowShell::State*>(data)->handleCall(message, reply);
  return TRUE;
}

void onReadyMessage(WebKitUserContentManager*, JSCValue*, gpointer data) {
  static_cast<WindowShell::State*>(data)->pageBecameReady();
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listener until its api module says so.
  if (event == WEBKIT_LOAD_STARTED) {
    auto* st = static_cast<WindowShell::State*>(data);
    st->pageReady = false;
    st->events.PageGone();
  }
}

// An address the page sends out of the window: a web address goes to the
// user's browser (started without a shell, the address its one argument);
// anything else (a file, another application's scheme, our own page in a
// second window) is refused. Logged without the query, where sign-in codes
// and states travel.
// The user clicked something and nothing would happen: say so in the
// window, not only in the log.
void tellOpenFailed(GtkWidget* view, const std::string& text) {
  activity::LogErrorEvent("UI", text);
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(view) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                             GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Kestrune");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void openOutside(GtkWidget* view, const char* uri) {
  const std::string address = uri != nullptr ? uri : "";
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    log::Warn("[shell] Refused to open an address outside the page", {{"url", AddressForLog(address)}});
    return;
  }
  log::Info("[shell] Opening an address in the browser", {{"url", AddressForLog(address)}});
  if (Status opened = OpenInBrowser(address); !opened) {
    log::Warn("[shell] Could not open address in the browser",
              {{"url", AddressForLog(address)}, {"error", opened.error()}});
    tellOpenFailed(
        view, fmt::format("Could not open {} in the browser: {}", AddressForLog(address), opened.error().Message()));
  }
}

const char* requestedAddress(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// The page stays on our own scheme. A link the user follows elsewhere, or
// one meant for a new window, goes out through openOutside; a navigation
// the page starts by itself elsewhere is only stopped.
gboolean onDecidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = requestedAddress(action);
  if (uri != nullptr && g_str_has_prefix(uri, kPageScheme) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action)) {
    openOutside(GTK_WIDGET(web), uri);
  }
  return TRUE;
}

// window.open: the window never opens a second web view; the address goes
// out through openOutside.
GtkWidget* onCreate(WebKitWebView* web, WebKitNavigationAction* action, gpointer) {
  openOutside(GTK_WIDGET(web), requestedAddress(action));
  return nullptr;
}

gboolean onEndSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// Closing the window hides it: the gateway goes on serving every client.
gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* st = static_cast<WindowShell::State*>(data);
  gtk_widget_hide(window);
  log::Info("[shell] Window hidden; the gateway keeps running");
  if (st->hooks.windowHidden) st->hooks.windowHidden();
  return TRUE;
}

gint onLocalOptions(GApplication* app, GVariantDict* options, gpointer data) {
  if (!g_variant_dict_contains(options, "background")) return -1;
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    g_clear_error(&error);
    return -1;
  }
  // Already running: a start at login has nothing to show.
  if (g_application_get_is_remote(app)) return 0;
  static_cast<WindowShell::State*>(data)->background = true;
  return -1;
}

gboolean onFocusIn(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;
}

}  // namespace

WebKitWebView* WindowShell::State::createView() {
  const std::string base = dataDirectoryFor(options);
  const std::string cache = base + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  RegisterPageScheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connect before registering, or the first messages are lost.
  g_signal_connect(content, "script-message-with-reply-received::kestrune", G_CALLBACK(onCallMessage), this);
  g_signal_connect(content, "script-message-received::kestruneReady", G_CALLBACK(onReadyMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrune", nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "kestruneReady");

  auto* web = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  webkit_settings_set_enable_developer_extras(settings, options.developerTools);
  // Sign In opens its address once the backend has answered, after the
  // click's user gesture has expired; no window is ever made (onCreate).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  const GdkRGBA rgba{options.background[0] / 255.0, options.background[1] / 255.0, options.background[2] / 255.0,
                     options.background[3] / 255.0};
  webkit_web_view_set_background_color(web, &rgba);
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(web, "create", G_CALLBACK(onCreate), this);
  return web;
}

void WindowShell::State::createWindow() {
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  view = createView();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kPageStart);
}

void WindowShell::State::showWindow() {
  background = false;
  if (window == nullptr) {
    createWindow();
    gtk_widget_show_all(window);
    log::Info("[shell] Window shown", {{"title", options.title}, {"width", options.width}, {"height", options.height}});
  }
  gtk_window_present(GTK_WINDOW(window));
  runStartup();
}

void WindowShell::State::runStartup() {
  if (startupRun) return;
  startupRun = true;
  if (hooks.startup) hooks.startup();
}

// The primary instance only. Closing the window hides it, so the program
// holds itself open until the user quits.
void WindowShell::State::onPrimaryStartup() {
  g_application_hold(G_APPLICATION(app));
  GActionEntry entries[] = {
      {"quit",
       +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<State*>(data)->requestQuit(); },
       nullptr,
       nullptr,
       nullptr,
       {}},
      {"open",
       +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<State*>(data)->showWindow(); },
       nullptr,
       nullptr,
       nullptr,
       {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), this);
  const gchar* quitKeys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quitKeys);
  GMenu* menubar = g_menu_new();
  GMenu* section = g_menu_new();
  g_menu_append(section, "Quit Kestrune", "app.quit");
  g_menu_append_submenu(menubar, "Kestrune", G_MENU_MODEL(section));
  gtk_application_set_menubar(app, G_MENU_MODEL(menubar));
  g_object_unref(section);
  g_object_unref(menubar);
  statusIcon = std::make_unique<StatusIcon>(StatusIcon::Actions{
      .open = [this] { showWindow(); },
      .quit = [this] { requestQuit(); },
  });
}

void WindowShell::State::requestQuit() {
  const int inUse = hooks.toolsInUse ? hooks.toolsInUse() : 0;
  if (inUse <= 0) {
    quit();
    return;
  }
  askBeforeQuitting(inUse);
}

// Quitting ends every enabled tool in every client, so with clients
// connected the user says so in the window first.
void WindowShell::State::askBeforeQuitting(int inUse) {
  showWindow();
  if (quitDialog != nullptr) {
    gtk_window_present(GTK_WINDOW(quitDialog));
    return;
  }
  quitDialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                      "Quit Kestrune?");
  gtk_window_set_title(GTK_WINDOW(quitDialog), "Quit Kestrune?");
  const std::string detail =
      inUse == 1 ? "1 tool is in use by a client application. It stops working until Kestrune runs again."
                 : std::to_string(inUse) +
                       " tools are in use by client applications. They stop working until Kestrune runs again.";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(quitDialog), "%s", detail.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(quitDialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Quit Kestrune", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(quitDialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(quitDialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     st->quitDialog = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) st->quit();
                   }),
                   this);
  log::Info("[shell] Asking before quitting", {{"toolsInUse", inUse}});
  gtk_widget_show_all(quitDialog);
}

void WindowShell::State::quit() {
  log::Info("[shell] Quitting at the user's request");
  g_application_quit(G_APPLICATION(app));
}

void WindowShell::State::deliver(const std::string& encodedEvent) {
  const std::string script = "window.__kestruneEvent && window.__kestruneEvent(" + encodedEvent + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WindowShell::State::pageBecameReady() {
  const bool first = !pageReady;
  pageReady = true;
  if (!first) return;
  log::Info("[shell] Page ready", {{"heldEvents", events.Held()}});
  events.PageReady([this](const std::string& encoded) { deliverFromAnyTask(encoded); });
  runTestScript();
}

void WindowShell::State::deliverFromAnyTask(const std::string& encodedEvent) {
  // Held events go out on the UI task before the page's test script runs.
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver(encodedEvent);
    return;
  }
  RunOnUi([this, encodedEvent] {
    if (view != nullptr) deliver(encodedEvent);
  });
}

void WindowShell::State::answerDialogs() {
  MutexLock lock(dialogMu);
  closed = true;
  for (const auto& answer : dialogs) answer->set_value(Fail("the window has closed"));
  dialogs.clear();
}

Result<std::string> WindowShell::State::dispatch(const std::string& body) {
  if (body.size() > kMaxCallBytes) return Fail("call is too large");
  auto doc = json::Parse(body);
  if (!doc) return Fail(Error::Wrap("malformed call", doc.error()));
  const json::Value* name = doc->find("name");
  const json::Value* args = doc->find("args");
  if (name == nullptr || !name->isString()) return Fail("call has no operation name");
  if (args != nullptr && !args->isArray()) return Fail("call arguments are not a list");
  return router->Call(name->asString(), args == nullptr ? "[]" : json::Encode(*args));
}

void WindowShell::State::handleCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "call is not a string");
    return;
  }
  if (callsInFlight.fetch_add(1) >= kMaxCallsInFlight) {
    callsInFlight.fetch_sub(1);
    webkit_script_message_reply_return_error_message(reply, "too many calls in progress");
    return;
  }
  gchar* text = jsc_value_to_string(message);
  std::string body = text;
  g_free(text);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // Operations may block (probes, discovery, the file dialog): never on
  // the UI task. The answer goes back through the UI loop.
  std::thread([this, body = std::move(body), context, reply] {
    auto result = dispatch(body);
    RunOnUi([context, reply, result = std::move(result)] {
      if (result) {
        JSCValue* value = jsc_value_new_string(context, result->c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().Message().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    MutexLock lock(callsMu);
    callsInFlight.fetch_sub(1);
    callsDone.notify_all();
  }).detach();
}

WindowShell::WindowShell(WindowOptions options) : state_(std::make_unique<State>(std::move(options))) {}

WindowShell::~WindowShell() {
  // Call tasks still running touch the state; the router answers them at
  // once by now (it is closed before the window goes).
  MutexLock lock(state_->callsMu);
  state_->callsDone.wait(lock.native(), [this] { return state_->callsInFlight.load() == 0; });
}

bool WindowShell::DisplayAvailable() { return gtk_init_check(nullptr, nullptr) != FALSE; }

int WindowShell::Run(int argc, char** argv, Router& router, WindowHooks hooks) {
  State& s = *state_;
  s.router = &router;
  s.hooks = std::move(hooks);
  s.app = gtk_application_new(s.options.applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_application_add_main_option(G_APPLICATION(s.app), "background", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Start without showing the window", nullptr);
  g_signal_connect(s.app, "handle-local-options", G_CALLBACK(onLocalOptions), &s);
  g_signal_connect(s.app, "startup",
                   G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<State*>(data)->onPrimaryStartup(); }),
                   &s);
  g_signal_connect(s.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     // The first activation of a start at login runs the
                     // gateway without a window; any later one shows it.
                     if (st->background) {
                       st->background = false;
                       log::Info("[shell] Started in the background");
                       st->runStartup();
                       return;
                     }
                     st->showWindow();
                   }),
                   &s);
  g_signal_connect(s.app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     if (st->window == nullptr) st->showWindow();
                     for (gint i = 0; i < count; ++i) {
                       gchar* uri = g_file_get_uri(files[i]);
                       std::string url = uri;
                       g_free(uri);
                       if (!url.starts_with(kUrlScheme)) {
                         log::Warn("[shell] Ignored an argument that is not a kestrune address");
                         continue;
                       }
                       if (st->hooks.openUrl) st->hooks.openUrl(url);
                     }
                   }),
                   &s);
  g_unix_signal_add(SIGINT, onEndSignal, s.app);
  g_unix_signal_add(SIGTERM, onEndSignal, s.app);
  const int status = g_application_run(G_APPLICATION(s.app), argc, argv);
  s.statusIcon.reset();
  s.answerDialogs();
  log::Info("[shell] Window closed", {{"status", status}});
  return status;
}

void WindowShell::Emit(std::string_view name, const json::Value& data) { state_->events.Emit(name, data); }

void WindowShell::Present() {
  RunOnUi([s = state_.get()] {
    if (s->app != nullptr) s->showWindow();
  });
}

// An alert waits for an answer in the window, hidden or never shown yet.
void WindowShell::RequestAttention() {
  RunOnUi([s = state_.get()] {
    if (s->app == nullptr) return;
    s->showWindow();
    gtk_window_set_urgency_hint(GTK_WINDOW(s->window), TRUE);
  });
}

namespace {

struct DialogWait {
  WindowShell::State* state;
  std::shared_ptr<std::promise<Result<std::string>>> answer;
};

void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  {
    // The window's close may have answered it already.
    MutexLock lock(wait->state->dialogMu);
    if (wait->state->dialogs.erase(wait->answer) > 0) wait->answer->set_value(std::move(path));
  }
  delete wait;
  g_object_unref(dialog);
}

}  // namespace

Result<std::string> WindowShell::OpenFileDialog(const OpenDialogOptions& options) {
  if (g_main_context_is_owner(g_main_context_default())) {
    return Fail("the file dialog cannot be opened from the window's own task");
  }
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  {
    MutexLock lock(state_->dialogMu);
    if (state_->closed) return Fail("the window has closed");
    state_->dialogs.insert(promise);
  }
  auto* wait = new DialogWait{state_.get(), promise};
  RunOnUi([s = state_.get(), options, wait] {
    GtkWindow* parent = s->window != nullptr ? GTK_WINDOW(s->window) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    for (const FileFilter& f : options.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_file_chooser_set_show_hidden(chooser, options.ShowHiddenFiles);
    gtk_file_chooser_set_create_folders(chooser, options.CanCreateDirectories);
    if (!options.DefaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.DefaultDirectory.c_str());
    }
    if (!options.DefaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, options.DefaultFilename.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(onDialogResponse), wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // The user may take as long as they like to choose.
  return answer.get();
}

// A test harness may hand the page one asynchronous function body through
// the environment; its answer goes to the log once the page is ready, so
// tests see what the page sees without a second channel into the window.
void WindowShell::State::runTestScript() {
  static bool ran = false;
  const char* body = std::getenv("KESTRUNE_TEST_SCRIPT");
  if (ran || body == nullptr || *body == '\0') return;
  ran = true;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          log::Info("[shell] Test script failed", {{"error", error != nullptr ? error->message : ""}});
          g_clear_error(&error);
          return;
        }
        gchar* text = jsc_value_to_json(value, 0);
        log::Info("[shell] Test script finished", {{"result", text != nullptr ? text : "undefined"}});
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

}  // namespace kes::shell::gtk

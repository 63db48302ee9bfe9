/*
 * Runs the application's main window on GTK and WebKit and answers the calls its page makes. The
 * main loop that GtkShell::run starts builds the window on its first activate or open signal. A
 * page message is parsed, checked by the authority and sent either to the host's command handler
 * or to run_operation, and the answer goes back through the Respond made for that message. Answers
 * from worker threads return to the main loop through marshal and on_main_thread. A restart is
 * only noted while the loop runs; run carries it out once the loop has ended.
 */
#include "shell/gtk_shell.hpp"

#include "json/dump.hpp"
#include "runtime/task_pool.hpp"
#include "shell/app_identity.hpp"
#include "shell/bridge_script.hpp"
#include "shell/child_process.hpp"
#include "shell/command_handler.hpp"
#include "shell/deep_links.hpp"
#include "shell/install_layout.hpp"
#include "util/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

namespace belmo::shell {
namespace {

using Respond = std::function<void(PageAnswer reply)>;

// The context of every program the window starts (the browser, a link's
// handler): GLib hands such a program descriptors 0–2 only, and this takes
// the till's secret variables out of its environment.
GAppLaunchContext* launch_context_without_secrets() {
  // The caller owns the returned context and has to unref it. Unsetting a variable changes only
  // the environment given to the launched program, not this process's own.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string_view variable : secret_variables()) {
    g_app_launch_context_unsetenv(context, std::string(variable).c_str());
  }
  return context;
}

std::string dump(const nlohmann::json& value) {
  return json::dump_compact(value);
}
// An answer to the page, its members in their order, written by the
// application's answer writer.
std::string dump_answer(const nlohmann::ordered_json& value) { return write_answer(value); }

// Runs `fn` on the main loop's thread, from any thread: at once when the
// caller is that thread while the loop runs, otherwise at the loop's next
// turn. Work handed over before the loop starts waits for it; after it has
// ended, it never runs. (No calling thread ever takes the main context for
// itself to run `fn` there, as an invoke on a context nobody owns would.)
void on_main_thread(std::function<void()> fn) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context) != FALSE) {
    // On this path fn has finished when on_main_thread returns, and an exception from it reaches
    // the caller; on the queued path below neither holds.
    fn();
    return;
  }
  // The hand-over through the main context is GLib's own; the flag makes it
  // visible to a thread checker of this program as well, which does not see
  // inside GLib.
  struct Handed {
    std::function<void()> fn;
    std::atomic<bool> ready{false};
  };
  auto* heap = new Handed{std::move(fn)};
  heap->ready.store(true, std::memory_order_release);
  GSource* source = g_idle_source_new();
  // An idle source starts at a low priority, where a busy window could hold it back. The default
  // priority puts it in line with ordinary events, and two hand-overs from one thread run in the
  // order they were made.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto* handed = static_cast<Handed*>(data);
        // An exception must not unwind through GLib's C frames, so it ends here and the source is
        // still removed after its one run.
        try {
          if (handed->ready.load(std::memory_order_acquire)) handed->fn();
        } catch (...) {
          runtime::detail::report_escaped_exception("Una llamada en el hilo de la ventana");
        }
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<Handed*>(data); });
  // The source's destroy notify frees the hand-over, so it is released after the call and also
  // when the source is dropped without having run.
  g_source_attach(source, context);
  g_source_unref(source);
}

// Lets a handler keep its real signature. The cast hides a mismatch from the compiler, so F must
// match the signal's arguments exactly. No destroy notify is given: data must outlive the
// connection, or the handler must free it itself.
template <class F>
void connect(gpointer instance, const char* signal, F* callback, gpointer data) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), data, nullptr, GConnectFlags{});
}

// A missing member, a value of another type and arguments that are no object all read as an empty
// string: {"path": 5} gives the same as {}. Callers treat empty as "not given".
std::string string_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return {};
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" read as false.
bool bool_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return false;
  const auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool opens_outside(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (g_ascii_tolower(url[i]) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http:") || starts("https:") || starts("mailto:") || starts("tel:");
}

bool is_local_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  // The slash is part of the comparison, since a bare prefix test would also accept a longer host
  // name that merely begins with the origin.
  const std::string origin = std::string(kAssetOrigin) + "/";
  return text == kAssetOrigin || text.starts_with(origin);
}

}  // namespace

// GTK and WebKit callbacks get this struct as a bare data pointer, and queued work captures it the
// same way. It therefore needs a fixed address, which the unique_ptr in GtkShell gives it, and
// must outlive the main loop and the updater's workers.
struct GtkShell::Impl {
  GtkShellOptions options;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> page_ready{false};
  // Atomic because quit may store it from any thread; run reads it after the loop has ended.
  std::atomic<int> exit_code{0};
  // Touched on the main thread only; the updater's worker sets it through on_main_thread.
  bool restart_requested = false;
  std::vector<std::string> process_args;
  std::optional<std::string> opened_with;  // the deep-link URLs of the first start, as JSON
  std::function<void(const std::string&)> deep_link_listener;

  // Guards the offer and the package. It is held for a whole updater operation, the network part
  // included, so a second operation waits on its worker until the first has ended.
  std::mutex update_mutex;
  std::optional<UpdateOffer> offer;
  std::optional<DownloadedPackage> package;  // downloaded and verified

  // The host may supply its own way to run blocking work; otherwise the shared pool takes it.
  // Either way fn may run off the main thread and must not touch GTK.
  void run_blocking(std::function<void()> fn) {
    if (options.run_blocking) {
      options.run_blocking(std::move(fn));
    } else {
      runtime::pool().spawn_blocking(std::move(fn));
    }
  }

  // A completion callable once from any thread that answers on the main thread.
  static CommandCompletion marshal(Respond respond) {
    // The flag is shared because copies of the completion must count as one. The exchange picks a
    // single winner when two threads answer together, and later answers are dropped. This matters
    // for the Respond made in take_script_message, which releases its WebKit reply and may not run
    // twice.
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [respond = std::move(respond), once](PageAnswer reply) {
      if (once->exchange(true)) return;
      on_main_thread([respond, reply = std::move(reply)] { respond(reply); });
    };
  }

  void create_window();
  void handle_call(BridgeCall call, bool local, Respond respond);
  void run_operation(const BridgeCall& call, Respond respond);
  void updater_operation(const std::string& op, Respond respond);
  void message_dialog(const nlohmann::json& args, Respond respond);
  void file_dialog(bool save, const nlohmann::json& args, Respond respond);
  void deliver_urls(const std::string& urls_json);
};

namespace {

// Answers WebKit's request for one embedded asset. The path is looked up by serve_asset; a missing
// path is looked up as empty, and a failed lookup finishes the request with a not-found error, so
// the page's load fails instead of waiting.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(impl->options.assets, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the content moves to the heap.
  // The GBytes borrows that buffer without copying it and deletes the string when its last
  // reference goes.
  auto* content = new std::string(std::move(served->content));
  GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                             +[](gpointer p) { delete static_cast<std::string*>(p); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   served->media_type.c_str());
  // The request holds the stream and the stream holds the bytes, so only the references made here
  // are dropped.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Pages come only from the embedded scheme: any navigation elsewhere is
// refused, so no foreign page reaches the bridge. New windows are refused;
// outside addresses the page opens through "shell.open".
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation decision, and the cast below would be wrong for it.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A new-window request has another decision type and fails the first test even for a local
  // address. "about:blank" may be shown, but is_local_uri does not count it as local, so a call
  // made from it reaches the authority with local set to false.
  const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       (is_local_uri(uri) || (uri != nullptr && std::string_view(uri) == "about:blank"));
  if (!allowed) {
    util::log::warn("Navegación rechazada: {}", uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here; FALSE would let its default handler
    // act on it as well.
    return TRUE;
  }
  return FALSE;
}

void take_script_message(JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// WebKit's C code calls this, and no exception may cross it. TRUE says that the reply is dealt
// with by this handler, now or later, which is why take_script_message keeps its own reference to
// it.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  try {
    take_script_message(value, reply, data);
  } catch (...) {
    runtime::detail::report_escaped_exception("Una llamada de la página");
  }
  return TRUE;
}

void take_script_message(JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // The answer may come long after this signal has ended, from a dialog or a command on a worker,
  // so the reply and the script context are both kept alive until then.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  // Drops both references taken above, so it has to run exactly once and on the main thread.
  // Without a call the page's promise would stay pending and the references would leak; a second
  // call would release them twice.
  Respond respond = [reply, context](const PageAnswer& answer) {
    JSCValue* text = jsc_value_new_string(context, write_answer(answer).c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  // The origin is the page shown in the view; only the embedded scheme is local.
  const bool local = impl->view != nullptr && is_local_uri(webkit_web_view_get_uri(impl->view));
  std::string text;
  // A message that is not a string leaves the text empty and goes through parse_bridge_call like
  // the rest, so there is one place that turns a malformed call into an error answer.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw != nullptr ? raw : "";
    g_free(raw);
  }
  auto call = parse_bridge_call(text);
  if (!call) {
    respond(error_reply(call.error()));
    return;
  }
  impl->handle_call(std::move(*call), local, std::move(respond));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell::Impl*>(data)->page_ready = true;
}

void on_activate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // GApplication sends a second launch to the process already running, which then gets activate
  // again. The existing window is brought forward instead of a second one being built.
  if (impl->window == nullptr) {
    impl->create_window();
  } else {
    gtk_window_present(impl->window);
  }
}

// GApplication emits open in place of activate when a launch carries URLs, so this handler must be
// able to build the window too.
void on_open(GtkApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  nlohmann::json urls = nlohmann::json::array();
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) urls.push_back(uri);
    g_free(uri);
  }
  if (impl->window == nullptr) {
    // The first start: these are the URLs the application was opened with;
    // the front end reads them, they are not announced. Only the
    // application's own links are kept, as for the announced ones.
    const auto own = own_scheme_links(dump(urls));
    // Set before create_window, because the page loaded there may ask for it with
    // "deep-link.get_current". A start through on_activate leaves it unset, which is answered with
    // null; a start with no link of the application's own gives an empty array.
    impl->opened_with = dump(own ? nlohmann::json(*own) : nlohmann::json::array());
    impl->create_window();
    return;
  }
  gtk_window_present(impl->window);
  impl->deliver_urls(dump(urls));
}

}  // namespace

void GtkShell::Impl::deliver_urls(const std::string& urls_json) {
  // URLs that arrive while no listener is set are dropped, not kept for a later one.
  if (deep_link_listener) deep_link_listener(urls_json);
}

// The order matters: the asset scheme and the bridge script are registered before the view exists,
// the host's set-up runs before the page is loaded, and on_shown comes last.
void GtkShell::Impl::create_window() {
  window = GTK_WINDOW(gtk_application_window_new(app));
  const WindowSettings settings;
  gtk_window_set_title(window, std::string(settings.title).c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  gtk_window_set_resizable(window, settings.resizable);
  if (settings.maximized) gtk_window_maximize(window);

  WebKitWebContext* context = webkit_web_context_new();
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure, the scheme is not treated as insecure content; as CORS-enabled, it may
  // be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only, so a frame inside the page does not get it.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kBridgeHandlerName);
  // The signal is connected before the handler name is registered, so no message can arrive
  // unheard in between. The part after "::" limits the callback to this one handler name.
  connect(content, ("script-message-with-reply-received::" + handler).c_str(), &on_script_message, this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  // Both properties can be set only when the view is constructed. The view takes its own
  // references, which is why the local ones are dropped right after.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      nullptr));
  g_object_unref(context);
  g_object_unref(content);
  connect(view, "decide-policy", &decide_policy, this);
  connect(view, "load-changed", &on_load_changed, this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Runs with the window and the view in place but nothing loaded, so whatever the host prepares
  // here is ready before the page makes its first call.
  if (options.on_setup) options.on_setup();

  const std::string start = std::string(kAssetOrigin) + "/" + std::string(settings.start_page);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  if (options.on_shown) options.on_shown();
}

// The authority is asked before the name is routed, so shell operations, host commands and unknown
// names all pass the same check; options.authority must therefore be set. A host command may
// finish on any thread and gets a marshalled completion, while a shell operation runs here on the
// main thread and takes the plain Respond.
void GtkShell::Impl::handle_call(BridgeCall call, bool local, Respond respond) {
  const AccessRequest request{call.name, kMainWindowLabel, kMainWindowLabel, local};
  if (auto admitted = options.authority->check(request); !admitted) {
    respond(error_reply(admitted.error()));
    return;
  }
  if (!is_shell_operation(call.name)) {
    if (!options.commands) {
      respond(error_reply(fmt::format("unknown command `{}`", call.name)));
      return;
    }
    options.commands(std::move(call.name), std::move(call.args), marshal(std::move(respond)));
    return;
  }
  run_operation(call, std::move(respond));
}

// Carries out one shell operation on the main thread. A branch that handles the call returns at
// once, mostly with its answer given; dialogs and the updater keep the Respond and answer later. A
// known area with an unknown operation falls through to the error at the end, so it is answered
// too.
void GtkShell::Impl::run_operation(const BridgeCall& call, Respond respond) {
  // Splits at the first dot: "window.is_focused" gives the area "window" and the operation
  // "is_focused". Without a dot, find gives npos, and since npos + 1 is 0 both parts become the
  // whole name.
  const auto dot = call.name.find('.');
  const std::string area = call.name.substr(0, dot);
  const std::string op = call.name.substr(dot + 1);
  const nlohmann::json& args = call.args;
  // The GdkWindow exists only once the window is realized. Before that no state bit is set, so the
  // questions about state below answer false.
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = window != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1;

  if (area == "app") {
    if (op == "version") return respond(ok_reply(kVersion));
    if (op == "name") return respond(ok_reply(kProductName));
    if (op == "identifier") return respond(ok_reply(kIdentifier));
    if (op == "shell_version") {
      return respond(ok_reply(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                          webkit_get_micro_version())));
    }
    if (op == "bundle_type") return respond(ok_reply(nullptr));
    if (op == "supports_multiple_windows") return respond(ok_reply(false));
    if (op == "register_listener" || op == "remove_listener") return respond(ok_reply(nullptr));
  } else if (area == "event") {
    // Events are dispatched to the page whether or not it has asked to listen, so this side has
    // nothing to register.
    if (op == "listen" || op == "unlisten") return respond(ok_reply(nullptr));
    if (op == "emit" || op == "emit_to") {
      const std::string event = string_arg(args, "event");
      if (event.empty()) return respond(error_reply("missing `event`"));
      // The page's payload is passed on with its members as the page wrote them.
      const auto member = call.args.find("payload");
      // Name and payload enter the script as JSON, so quotes inside them cannot end the argument.
      // The test of window.__BELMO__ turns the dispatch into nothing when the page has no bridge,
      // and a missing payload is sent as null.
      const std::string script = fmt::format("window.__BELMO__ && window.__BELMO__.dispatch({}, {});", dump(event),
                                             member != call.args.end() ? dump_answer(*member) : std::string("null"));
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return respond(ok_reply(nullptr));
    }
  } else if (area == "window" && window != nullptr) {
    if (op == "minimize") {
      gtk_window_iconify(window);
      return respond(ok_reply(nullptr));
    }
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return respond(ok_reply(nullptr));
    }
    if (op == "close") {
      // This only requests the close, as the title bar's button does.
      gtk_window_close(window);
      return respond(ok_reply(nullptr));
    }
    if (op == "start_dragging") {
      // The page's call carries no input event, so the drag starts from the pointer's present
      // position with button 1 taken as the one held down. Without a pointer device it starts from
      // 0, 0.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0;
      gint y = 0;
      if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      return respond(ok_reply(nullptr));
    }
    // GTK measures in logical pixels and the answers are in device pixels: a window of 1280 by 800
    // at scale 2 is answered as 2560 by 1600. Positions are scaled the same way.
    gint a = 0;
    gint b = 0;
    if (op == "inner_size" || op == "outer_size") {
      gtk_window_get_size(window, &a, &b);
      return respond(ok_reply({{"width", a * scale}, {"height", b * scale}}));
    }
    if (op == "inner_position" || op == "outer_position") {
      gtk_window_get_position(window, &a, &b);
      return respond(ok_reply({{"x", a * scale}, {"y", b * scale}}));
    }
    if (op == "scale_factor") return respond(ok_reply(scale));
    if (op == "is_maximized") return respond(ok_reply(gtk_window_is_maximized(window) != FALSE));
    if (op == "is_minimized") return respond(ok_reply((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (op == "is_fullscreen") return respond(ok_reply((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (op == "is_focused") return respond(ok_reply(gtk_window_is_active(window) != FALSE));
    if (op == "is_decorated") return respond(ok_reply(gtk_window_get_decorated(window) != FALSE));
    if (op == "is_resizable") return respond(ok_reply(gtk_window_get_resizable(window) != FALSE));
    if (op == "is_visible") return respond(ok_reply(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE));
    if (op == "is_maximizable" || op == "is_minimizable" || op == "is_closable" || op == "is_enabled") {
      return respond(ok_reply(true));
    }
    if (op == "is_always_on_top") return respond(ok_reply((state & GDK_WINDOW_STATE_ABOVE) != 0));
    if (op == "title") {
      const char* title = gtk_window_get_title(window);
      return respond(ok_reply(title != nullptr ? title : ""));
    }
    if (op == "get_all_windows") return respond(ok_reply(nlohmann::json::array({kMainWindowLabel})));
  } else if (area == "webview") {
    if (op == "get_all_webviews") {
      return respond(ok_reply(nlohmann::json::array({{{"label", kMainWindowLabel}, {"windowLabel", kMainWindowLabel}}})));
    }
  } else if (area == "deep-link") {
    if (op == "get_current") {
      // The text was written by on_open; parsing without exceptions keeps a bad text from throwing
      // here. Unset gives null.
      return respond(ok_reply(opened_with ? nlohmann::json::parse(*opened_with, nullptr, false) : nlohmann::json()));
    }
  } else if (area == "dialog") {
    if (op == "message") return message_dialog(args, std::move(respond));
    if (op == "save" || op == "open") return file_dialog(op == "save", args, std::move(respond));
  } else if (area == "shell") {
    if (op == "open") {
      const std::string target = string_arg(args, "path");
      // Only addresses the front end sends are opened: never a local file
      // or program, whatever a page script asks.
      if (!opens_outside(target)) {
        return respond(error_reply(fmt::format("no se permite abrir esta dirección: {}", target)));
      }
      GAppLaunchContext* context = launch_context_without_secrets();
      // No callback is given, so the ok answer says that the address was accepted, not that a
      // program has opened it. GtkShell::open_url is the form that waits for the outcome.
      g_app_info_launch_default_for_uri_async(target.c_str(), context, nullptr, nullptr, nullptr);
      g_object_unref(context);
      return respond(ok_reply(nullptr));
    }
  } else if (area == "process") {
    if (op == "exit") {
      // A missing code, or one that is not an integer, counts as 0.
      exit_code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>()
                                                                                                : 0;
      // The answer goes first, while the loop that delivers it still runs.
      respond(ok_reply(nullptr));
      g_application_quit(G_APPLICATION(app));
      return;
    }
    if (op == "restart") {
      // Only noted here: run starts the new program after the loop has ended.
      restart_requested = true;
      respond(ok_reply(nullptr));
      g_application_quit(G_APPLICATION(app));
      return;
    }
  } else if (area == "updater") {
    return updater_operation(op, std::move(respond));
  } else if (area == "path") {
    // These operations work on the text alone and never look at the disk. "/tmp/a.tar.gz" gives
    // the dirname "/tmp", the basename "a.tar.gz" and the extname "gz".
    const std::filesystem::path p = string_arg(args, "path");
    if (op == "dirname") return respond(ok_reply(p.parent_path().string()));
    if (op == "basename") return respond(ok_reply(p.filename().string()));
    if (op == "extname") {
      const auto ext = p.extension().string();
      // Drops the leading dot. An empty extension is returned as it is, because substr(1) on an
      // empty string throws.
      return respond(ok_reply(ext.empty() ? ext : ext.substr(1)));
    }
    if (op == "is_absolute") return respond(ok_reply(p.is_absolute()));
    if (op == "normalize") return respond(ok_reply(p.lexically_normal().string()));
    if (op == "join" && args.is_object() && args.contains("paths") && args["paths"].is_array()) {
      std::filesystem::path joined;
      for (const auto& part : args["paths"]) {
        // An absolute part replaces what was joined before it: "/a" and "/b" give "/b", while
        // "/a", "b" and "../c" give "/a/c" after normalizing. Parts that are not strings are
        // skipped.
        if (part.is_string()) joined /= part.get<std::string>();
      }
      return respond(ok_reply(joined.lexically_normal().string()));
    }
  }
  respond(error_reply(fmt::format("Command {} is not available in this shell", call.name)));
}

// Runs on a worker, since checking, downloading and installing all block. The offer and the
// package stay between calls, so a page can check, download and install in separate steps;
// "download_and_install" passes through all of them in one. The worker holds a bare this, and its
// answers come back through marshal.
void GtkShell::Impl::updater_operation(const std::string& op, Respond respond) {
  auto done = marshal(std::move(respond));
  run_blocking([this, op, done] {
    const Updater updater(options.updater);
    std::lock_guard lock(update_mutex);
    auto offer_json = [](const UpdateOffer& o) {
      return nlohmann::json{{"available", true}, {"version", o.version}, {"notes", o.notes}, {"date", o.pub_date}};
    };
    if (op == "check" || op == "download" || op == "download_and_install") {
      auto checked = updater.check();
      if (!checked) return done(error_reply(checked.error()));
      // Each check replaces the earlier offer, also with nothing. A package from an earlier
      // download may then remain, but it is not installed, since the step below needs both.
      offer = *checked;
      if (!offer) return done(ok_reply({{"available", false}}));
      if (op == "check") return done(ok_reply(offer_json(*offer)));
      auto bytes = updater.download(*offer);
      if (!bytes) return done(error_reply(bytes.error()));
      package = std::move(*bytes);
      if (op == "download") return done(ok_reply(offer_json(*offer)));
    }
    // An operation other than the three above arrives here directly and depends on what an earlier
    // download left behind.
    if (!offer || !package) return done(error_reply("no hay una actualización descargada"));
    // The downloaded file goes with the install, whether it succeeds or not.
    DownloadedPackage downloaded = std::move(*package);
    package.reset();
    if (auto installed = updater.install(std::move(downloaded), offer->signature); !installed) {
      return done(error_reply(installed.error()));
    }
    util::log::success("Actualización {} instalada; reiniciando", offer->version);
    // The answer is handed to the main loop before the quit below. Both use the same priority, so
    // the page's reply is sent before the loop is told to end.
    done(ok_reply(nullptr));
    on_main_thread([this] {
      restart_requested = true;
      g_application_quit(G_APPLICATION(app));
    });
  });
}

// Returns as soon as the dialog is shown; the answer follows when the user responds. An unknown
// kind shows as information, and an unknown set of buttons as a single OK.
void GtkShell::Impl::message_dialog(const nlohmann::json& args, Respond respond) {
  const std::string kind = string_arg(args, "kind");
  const std::string buttons = string_arg(args, "buttons");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  const GtkButtonsType button_set = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                                    : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                            : GTK_BUTTONS_OK;
  // The message is passed through "%s" because this parameter is a printf format: a text such as
  // "100% done" would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, type, button_set, "%s",
                                             string_arg(args, "message").c_str());
  const std::string title = string_arg(args, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(kProductName).c_str() : title.c_str());
  // A C callback gets one pointer, so the Respond moves to the heap and the response handler owns
  // it: it answers, deletes it and destroys the dialog. Only OK and Yes answer true; closing the
  // dialog in another way answers false.
  auto* held = new Respond(std::move(respond));
  connect(dialog, "response",
          +[](GtkDialog* d, gint response, gpointer data) {
            auto* r = static_cast<Respond*>(data);
            (*r)(ok_reply(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
            delete r;
            gtk_widget_destroy(GTK_WIDGET(d));
          },
          held);
  gtk_widget_show(dialog);
}

void GtkShell::Impl::file_dialog(bool save, const nlohmann::json& args, Respond respond) {
  const bool directory = bool_arg(args, "directory");
  // GTK does not allow selecting several files when saving, so the flag is ignored there.
  const bool multiple = !save && bool_arg(args, "multiple");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = string_arg(args, "title");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window, action, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  const std::string default_path = string_arg(args, "defaultPath");
  if (!default_path.empty()) {
    const std::filesystem::path p(default_path);
    // When saving, "/home/u/report.pdf" opens the folder "/home/u" with "report.pdf" as the
    // proposed name. A path ending in a slash has no file name and is taken whole as the folder,
    // as is any default path when opening.
    if (save && p.has_filename()) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(files, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(files, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(files, p.c_str());
    }
  }
  if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      // An entry that is not an object is skipped, and the other filters still apply.
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, string_arg(f, "name").c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
          // The page gives bare extensions: "pdf" becomes the pattern "*.pdf".
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
      // The chooser takes over the new filter's floating reference, so there is nothing to unref.
      gtk_file_chooser_add_filter(files, filter);
    }
  }
  // The flag travels with the answer because it decides its shape: with one file chosen, a
  // multiple dialog answers ["/tmp/a"] and a single one "/tmp/a".
  struct Pending {
    Respond respond;
    bool multiple;
  };
  auto* pending = new Pending{std::move(respond), multiple};
  connect(chooser, "response",
          +[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Starts as null, which is the answer when the user cancels.
            nlohmann::json result;
            if (response == GTK_RESPONSE_ACCEPT) {
              GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
              nlohmann::json paths = nlohmann::json::array();
              for (GSList* i = chosen; i != nullptr; i = i->next) {
                // The name is copied into the JSON array before it is freed; the list's own cells
                // go after the loop.
                paths.push_back(static_cast<const char*>(i->data));
                g_free(i->data);
              }
              g_slist_free(chosen);
              if (p->multiple) {
                result = paths;
              } else if (!paths.empty()) {
                result = paths[0];
              }
            }
            p->respond(ok_reply(result));
            delete p;
            // A native chooser is not a widget that closing destroys, so the reference from its
            // creation is dropped here, once the answer has been given.
            g_object_unref(native);
          },
          pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Only stores the options; GTK is first touched in run.
GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

GtkShell::~GtkShell() {
  // The application is created by run, so it is null when run was never called or found no
  // display.
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

// Blocks until the session ends, and the thread that calls it becomes the main thread
// on_main_thread hands work to.
int GtkShell::run(int argc, char** argv) {
  // The program's own name is left out; these are the arguments a restart is given.
  for (int i = 1; i < argc; ++i) impl_->process_args.emplace_back(argv[i]);
  // Unlike gtk_init, this returns when no display can be opened, so the process can log the cause
  // and end with status 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    util::log::error("No se pudo abrir la pantalla para la ventana principal");
    return 1;
  }
  // HANDLES_OPEN is what makes GApplication turn URLs on the command line into the open signal.
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  connect(impl_->app, "activate", &on_activate, impl_.get());
  connect(impl_->app, "open", &on_open, impl_.get());
  // SIGTERM and SIGINT end the session as closing the window does: the main
  // loop ends and the process exits after it, in order. A second signal
  // finds the default action again.
  const auto quit_on_signal = +[](gpointer app) -> gboolean {
    util::log::warn("Señal de terminación recibida: se cierra la ventana");
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit_on_signal, impl_->app);
  g_unix_signal_add(SIGINT, quit_on_signal, impl_->app);
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  if (impl_->restart_requested) {
    // Without a configured executable, the link in /proc names the program file this process runs.
    // Any text restart_executable returns is logged, and run then ends with its normal status.
    const auto executable = impl_->options.updater.executable.empty()
                                ? std::filesystem::read_symlink("/proc/self/exe")
                                : impl_->options.updater.executable;
    util::log::warn("{}", restart_executable(executable, impl_->process_args));
  }
  // A failure of the main loop itself wins over the code that the page or quit asked for.
  return status != 0 ? status : impl_->exit_code.load();
}

void GtkShell::quit(int code) {
  // Stored before the loop is told to end, so run finds it. A call made before the loop starts
  // stays queued and ends the loop once it runs.
  impl_->exit_code = code;
  Impl* impl = impl_.get();
  on_main_thread([impl] {
    if (impl->app != nullptr) g_application_quit(G_APPLICATION(impl->app));
  });
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The script is built on the calling thread, so event and payload need not outlive this call.
  if (impl_->app == nullptr) return std::unexpected("la ventana principal no existe");
  const std::string script = fmt::format("window.__BELMO__ && window.__BELMO__.dispatch({}, {});",
                                         dump(std::string(event)), dump_answer(payload));
  Impl* impl = impl_.get();
  on_main_thread([impl, script] {
    // Success means handed over, not received: an event that arrives before the view exists is
    // dropped.
    if (impl->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

std::optional<std::expected<void, std::string>> GtkShell::set_window_decorations(std::string_view label, bool on) {
  // nullopt says that there is no such window, which the caller can tell apart from a result for
  // an existing one.
  if (label != kMainWindowLabel || impl_->window == nullptr) return std::nullopt;
  gtk_window_set_decorated(impl_->window, on);
  return std::expected<void, std::string>{};
}

void GtkShell::set_deep_link_listener(std::function<void(const std::string& urls_json)> listener) {
  impl_->deep_link_listener = std::move(listener);
}

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  using Outcome = std::expected<void, std::string>;
  if (impl_->app == nullptr) return std::unexpected(std::string("la ventana principal no existe"));
  // The promise is shared because the waiting thread may give up after 30 seconds while the launch
  // goes on. The callback's own copy keeps it alive, so a late result still has somewhere to go.
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto result = outcome->get_future();
  std::string target(url);
  on_main_thread([outcome, target] {
    // The C callback takes one pointer, so it gets a heap copy of the shared pointer and deletes
    // it when the launch has finished.
    auto* held = new std::shared_ptr<std::promise<Outcome>>(outcome);
    GAppLaunchContext* context = launch_context_without_secrets();
    g_app_info_launch_default_for_uri_async(
        target.c_str(), context, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<Outcome>>*>(data);
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(res, &error) != FALSE) {
            (*promise)->set_value({});
          } else {
            (*promise)->set_value(std::unexpected(std::string(error != nullptr ? error->message : "launch failed")));
          }
          if (error != nullptr) g_error_free(error);
          delete promise;
        },
        held);
    g_object_unref(context);
  });
  // The main thread itself never waits: its launch goes on unobserved.
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) return {};
  // Only other threads get here. The loop stays free to finish the launch they are waiting for.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(std::string("the browser did not start in time"));
  }
  return result.get();
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  if (label != kMainWindowLabel) return std::unexpected(fmt::format("no window {}", label));
  if (impl_->app == nullptr) return std::unexpected(std::string("la ventana principal no existe"));
  Impl* impl = impl_.get();
  // The label and the application are checked at once, but the window only when the loop gets to
  // it; if it has not been built by then, nothing is brought forward.
  on_main_thread([impl] {
    if (impl->window != nullptr) gtk_window_present(impl->window);
  });
  return {};
}

// Runs a script in the page and gives done its value as JSON text, on the main thread. A missing
// view or a failed script gives an error text instead.
void GtkShell::evaluate(std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  Impl* impl = impl_.get();
  on_main_thread([impl, script = std::move(script), done = std::move(done)]() mutable {
    if (impl->view == nullptr) return done(std::unexpected("no hay vista"));
    // done moves out of the closure, which is why the lambda is mutable, and onto the heap, where
    // the completion callback deletes it after its single call.
    auto* held = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* d = static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // No value means that the script threw or could not run.
          if (value == nullptr) {
            (*d)(std::unexpected(std::string(error != nullptr ? error->message : "error")));
            if (error != nullptr) g_error_free(error);
          } else {
            // A value JSON cannot express, such as undefined, gives no text and is reported as
            // "null".
            char* json = jsc_value_to_json(value, 0);
            (*d)(std::string(json != nullptr ? json : "null"));
            g_free(json);
            g_object_unref(value);
          }
          delete d;
        },
        held);
  });
}

}  // namespace belmo::shell

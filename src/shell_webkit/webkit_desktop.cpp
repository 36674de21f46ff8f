// What the desktop itself offers the shell: its displays, the file choosers, the default handler
// for links and folders, and (test builds) a picture of the screen.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/launch.hpp"
#include "platform/text.hpp"
#include "shell_webkit/webkit_internal.hpp"

namespace corvanta::shell::webkit {
namespace {

constexpr std::string_view kNotOpenable = "Only web links and folders can be opened outside Corvanta.";
constexpr std::string_view kOpenerNotStarted = "The desktop's opener could not be started: ";
constexpr std::string_view kPictureNotWritten = "The picture could not be written.";

// GDK gives no stable name for some outputs (a virtual screen has no model): those are numbered.
std::vector<std::string> monitor_names(GdkDisplay* display) {
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
    std::string name = model && *model ? model : fmt::format("Display-{}", i + 1);
    if (seen[name]++ > 0) name = fmt::format("{}-{}", name, i + 1);
    names.push_back(std::move(name));
  }
  return names;
}

// GTK 3 matches filter patterns case-sensitively: "mp3" must also find "MP3".
std::string any_case_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    if (text::is_ascii_letter(c)) {
      out += '[';
      out += text::ascii_lower(c);
      out += text::ascii_upper(c);
      out += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct DialogState {
  std::function<void(Result<DialogAnswer>)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  if (!state->done) return;
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
    if (!paths.empty()) answer = std::move(paths);
  }
  auto done = std::move(state->done);
  state->done = nullptr;
  done(std::move(answer));
  // Released once this signal has returned.
  g_idle_add(
      [](gpointer d) {
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

}  // namespace

namespace {

// One monitor as the program sees it: physical pixels, the platform's own name (none when the
// output has no model), and its work area.
Display display_record(GdkMonitor* m, GdkMonitor* primary) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  GdkRectangle work{};
  gdk_monitor_get_workarea(m, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  Display d;
  const char* model = gdk_monitor_get_model(m);
  d.name = model ? model : "";
  d.x = g.x * scale;
  d.y = g.y * scale;
  d.width = static_cast<uint32_t>(std::max(0, g.width) * scale);
  d.height = static_cast<uint32_t>(std::max(0, g.height) * scale);
  d.scale = scale;
  d.primary = m == primary;
  d.work_area = Area{work.x * scale, work.y * scale, static_cast<uint32_t>(std::max(0, work.width) * scale),
                     static_cast<uint32_t>(std::max(0, work.height) * scale)};
  return d;
}

// The monitor that holds most of the window (its centre before it is realized).
GdkMonitor* monitor_at(GtkWidget* window, GdkDisplay* display) {
  if (GdkWindow* gw = gtk_widget_get_window(window)) return gdk_display_get_monitor_at_window(display, gw);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
}

// A display server that names no primary output: the first one is where windows open.
GdkMonitor* primary_of(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  return primary;
}

}  // namespace

std::vector<Display> list_displays() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  std::vector<Display> out;
  GdkMonitor* primary = primary_of(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(display_record(gdk_display_get_monitor(display, i), primary));
  return out;
}

std::optional<Display> display_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return std::nullopt;
  GdkMonitor* monitor = monitor_at(window, display);
  if (!monitor) return std::nullopt;
  return display_record(monitor, primary_of(display));
}

std::optional<std::string> monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return std::nullopt;
  GdkMonitor* monitor = monitor_at(window, display);
  if (!monitor) return std::nullopt;
  const auto names = monitor_names(display);
  for (int i = 0; i < static_cast<int>(names.size()); ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return names[static_cast<size_t>(i)];
  return std::nullopt;
}

void show_dialog(const DialogRequest& request, GtkWindow* parent, std::function<void(Result<DialogAnswer>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* fallback_title = "Open";
  switch (request.kind) {
    case DialogRequest::Kind::OpenFile:
    case DialogRequest::Kind::OpenFiles:
      break;
    case DialogRequest::Kind::OpenFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      fallback_title = "Choose a folder";
      break;
    case DialogRequest::Kind::SaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      fallback_title = "Save";
      break;
  }
  const std::string title = request.title.empty() ? fallback_title : request.title;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (request.kind == DialogRequest::Kind::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.kind == DialogRequest::Kind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.default_path && !request.default_path->empty()) {
    std::error_code ec;
    std::filesystem::path p(*request.default_path);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (request.kind == DialogRequest::Kind::SaveFile) {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  auto* state = new DialogState{std::move(done)};
  g_signal_connect_data(native, "response", G_CALLBACK(on_dialog_response), state,
                        [](gpointer p, GClosure*) { delete static_cast<DialogState*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

Status answer_open_dialog(const std::optional<std::vector<std::string>>& paths) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* t = toplevels; t; t = t->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_WIDGET(t->data);
  g_list_free(toplevels);
  if (!dialog) return fail("No file chooser is open.");
  if (!paths) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return ok();
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE && paths->size() == 1) {
    std::filesystem::path p(paths->front());
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else {
    for (const auto& p : *paths) gtk_file_chooser_select_filename(chooser, p.c_str());
  }
  // The chooser loads its folder in the background; answer once the choice has taken.
  struct Pending {
    GtkWidget* dialog;
    std::string expected;
    int tries = 0;
  };
  auto* pending = new Pending{GTK_WIDGET(g_object_ref(dialog)), paths->empty() ? "" : paths->front()};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p->dialog));
        bool ready = chosen && p->expected == chosen;
        g_free(chosen);
        if (!ready && ++p->tries < 100) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(p->dialog), GTK_RESPONSE_ACCEPT);
        g_object_unref(p->dialog);
        delete p;
        return G_SOURCE_REMOVE;
      },
      pending);
  return ok();
}

Status screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return fail("There is no screen to capture.");
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixbuf) return fail("The screen could not be captured.");
  Status done = ok();
  if (path.ends_with(".ppm")) {
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) {
      done = fail(std::string(kPictureNotWritten));
    } else {
      const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
      const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      std::fprintf(f, "P6\n%d %d\n255\n", w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::fwrite(pixels + y * stride + x * channels, 1, 3, f);
      if (std::fclose(f) != 0) done = fail(std::string(kPictureNotWritten));
    }
  } else {
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
      done = fail(error ? std::string(error->message) : std::string(kPictureNotWritten));
      if (error) g_error_free(error);
    }
  }
  g_object_unref(pixbuf);
  return done;
}

Result<std::string> external_target(std::string_view url) {
  if (is_web_link(url)) return std::string(url);
  std::string path;
  if (text::iequals_ascii(url.substr(0, 7), "file://")) {
    std::string_view rest = url.substr(7);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return fail(std::string(kNotOpenable));
    path = percent_decode(rest.substr(0, rest.find_first_of("?#")));
  } else if (url.starts_with('/')) {
    path = std::string(url);
  } else {
    return fail(std::string(kNotOpenable));
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail(fmt::format("The folder {} does not exist.", path));
  // A file given to the desktop's handler may be a program or a launcher: only folders go there.
  if (!std::filesystem::is_directory(path, ec)) return fail("Only folders can be shown outside Corvanta.");
  return path;
}

Status start_opener(const std::string& target) {
  // No shell: the target is one argument whatever it holds. The opener may take its time (some
  // wait for the browser they start): nobody waits for it, and its chatter stays off our output.
  auto started = launch::start({"xdg-open", {"xdg-open", target}, {}});
  if (!started) return fail(std::string(kOpenerNotStarted) + started.error());
  return ok();
}

}  // namespace corvanta::shell::webkit

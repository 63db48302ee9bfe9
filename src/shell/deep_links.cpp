#include "shell/deep_links.hpp"
#include "util/synced_files.hpp"

#include "shell/app_identity.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace belmo::shell {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / fallback;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The Exec key's text for one argument. Inside double quotes the characters
// `"`, `` ` ``, `$` and `\` are escaped with a backslash; the key's value is
// then a string, whose own escaping doubles every backslash (so a literal
// backslash takes four). A `%` would start a field code: it is doubled.
// Control characters are refused before this is called: no escaping keeps a
// line break from ending the key.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::atomic<unsigned> temporary_counter{0};

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

void remove_main_window_decorations(Shell& shell) {
  auto answer = shell.set_window_decorations(kMainWindowLabel, false);
  if (!answer) {
    util::log::warn("No se encontró la ventana 'main' para quitarle las decoraciones");
    return;
  }
  if (!*answer) util::log::warn("No se pudieron quitar las decoraciones de la ventana: {}", answer->error());
}

void install_deep_link_forwarding(Shell& shell, const std::filesystem::path& executable) {
  if (auto registered = register_url_scheme(kDeepLinkScheme, executable, xdg_dir("XDG_DATA_HOME", ".local/share"),
                                            xdg_dir("XDG_CONFIG_HOME", ".config"));
      !registered) {
    util::log::warn("No se pudo registrar el deep link scheme: {}", registered.error());
  }
  shell.set_deep_link_listener([&shell](const std::string& urls) { forward_deep_links(shell, urls); });
}

std::optional<std::string> normalise_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;  // removed, as browsers do
    if (i < colon && c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> own_scheme_links(std::string_view payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    auto url = normalise_absolute_url(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  // Only the application's own links reach the front end: a link of any
  // other scheme (javascript:, file:, …) handed on the command line is not
  // one the application was registered for. The normalised form holds no
  // control character, so it can be shown as it is.
  std::erase_if(urls, [](const std::string& url) {
    const bool own = url.size() > kDeepLinkScheme.size() && url.starts_with(kDeepLinkScheme) &&
                     url[kDeepLinkScheme.size()] == ':';
    if (!own) util::log::warn("Se descartó un enlace que no es del esquema {}: {}", kDeepLinkScheme, url);
    return !own;
  });
  return urls;
}

void forward_deep_links(Shell& shell, std::string_view payload) {
  const auto urls = own_scheme_links(payload);
  if (!urls) return;
  for (const auto& url : *urls) {
    if (auto sent = shell.emit("deep-link-url", url); !sent) {
      util::log::warn("No se pudo emitir el deep link al frontend: {}", sent.error());
    }
  }
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                                                     const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home) {
  // A line break in the path would end the Exec key and start another line
  // of the entry: such a path is never registered.
  if (holds_control_character(executable.string())) {
    return std::unexpected("la ruta del ejecutable contiene caracteres de control: " +
                           util::log::visible(executable.string()));
  }
  std::error_code ec;
  const auto applications = data_home / "applications";
  std::filesystem::create_directories(applications, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string desktop_name = std::string(scheme) + ".desktop";
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << kProductName << "\n"
        << "Exec=" << exec_quoted(executable.string()) << " %u\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "MimeType=x-scheme-handler/" << scheme << ";\n";
  if (auto written = replace_file(applications / desktop_name, entry.str()); !written) return written;

  // mimeapps.list: the scheme's line in [Default Applications], replaced or
  // added; every other line kept. A list that is there but cannot be read
  // is left alone: writing it would drop the user's other lines.
  std::filesystem::create_directories(config_home, ec);
  if (ec) return std::unexpected(ec.message());
  const auto list_path = config_home / "mimeapps.list";
  const std::string mime_key = "x-scheme-handler/" + std::string(scheme) + "=";
  std::vector<std::string> lines;
  {
    std::ifstream in(list_path);
    if (!in.is_open() && std::filesystem::exists(list_path, ec)) {
      return std::unexpected("no se pudo leer " + list_path.string());
    }
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(mime_key)) lines.push_back(line);
    }
    if (in.bad()) return std::unexpected("no se pudo leer " + list_path.string());
  }
  std::size_t section = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[Default Applications]") section = i;
  }
  if (section == lines.size()) lines.emplace_back("[Default Applications]");
  section = section == lines.size() ? lines.size() - 1 : section;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section) + 1, mime_key + desktop_name);
  std::string list;
  for (const auto& line : lines) (list += line) += '\n';
  return replace_file(list_path, list);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  // A list kept as a link (to a folder of the user's own settings) stays a
  // link: the file it names is the one replaced.
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected("no se pudo seguir el enlace " + path.string() + ": " + ec.message());
  }
  const auto fail = [&target](int err) {
    return std::unexpected("no se pudo escribir " + target.string() + ": " + errno_text(err));
  };
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat old_file {};
  const bool replaces = ::stat(target.c_str(), &old_file) == 0;

  // The new text goes to a file of its own beside the old one, made with the
  // mode a new file gets (the umask applies), or the old file's mode.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(temporary_counter.fetch_add(1));
    name += ".tmp";
    temporary = (folder / name).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno);
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(err);
  };
  if (replaces && ::fchmod(fd, old_file.st_mode & 07777) != 0) return abandon(errno);
  if (const int err = util::write_all_and_sync(fd, text); err != 0) return abandon(err);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(err);
  }
  // The rename itself outlives a power cut once the folder is synced; a
  // folder that cannot be synced only weakens that.
  (void)util::sync_folder(folder);
  return {};
}

}  // namespace belmo::shell

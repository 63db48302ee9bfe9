#include "shell/deep_links.hpp"

#include "shell/app_identity.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  {
    std::ofstream out(applications / desktop_name, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << kProductName << "\n"
        << "Exec=" << exec_quoted(executable.string()) << " %u\n"
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "MimeType=x-scheme-handler/" << scheme << ";\n";
    if (!out) return std::unexpected("no se pudo escribir " + (applications / desktop_name).string());
  }

  // mimeapps.list: the scheme's line in [Default Applications], replaced or
  // added; every other line kept.
  std::filesystem::create_directories(config_home, ec);
  if (ec) return std::unexpected(ec.message());
  const auto list_path = config_home / "mimeapps.list";
  const std::string mime_key = "x-scheme-handler/" + std::string(scheme) + "=";
  std::vector<std::string> lines;
  {
    std::ifstream in(list_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(mime_key)) lines.push_back(line);
    }
  }
  std::size_t section = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[Default Applications]") section = i;
  }
  if (section == lines.size()) lines.emplace_back("[Default Applications]");
  section = section == lines.size() ? lines.size() - 1 : section;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section) + 1, mime_key + desktop_name);
  std::ofstream out(list_path, std::ios::trunc);
  for (const auto& line : lines) out << line << "\n";
  if (!out) return std::unexpected("no se pudo escribir " + list_path.string());
  return {};
}

}  // namespace belmo::shell

#include "shell/deep_links.hpp"

#include "shell/app_identity.hpp"
#include "util/log.hpp"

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

// Quoting for the Exec key of a desktop entry.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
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

void forward_deep_links(Shell& shell, std::string_view payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : value) {
    if (!item.is_string()) return;
    auto url = normalise_absolute_url(item.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    if (auto sent = shell.emit("deep-link-url", url); !sent) {
      util::log::warn("No se pudo emitir el deep link al frontend: {}", sent.error());
    }
  }
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                                                     const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home) {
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

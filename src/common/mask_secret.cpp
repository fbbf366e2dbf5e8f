#include "common/mask_secret.h"

#include <strings.h>

#include <algorithm>

namespace nuv {

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where the authority starts: after "scheme://" when the text begins with a
// scheme (a letter, then letters, digits, "+", "-", "."), else at 0. A
// "://" inside user information (a password holding it) is no scheme.
size_t authority_start(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return 0;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  for (size_t i = 1; i < separator; ++i) {
    if (!is_scheme_character(text[i])) return 0;
  }
  return separator + 3;
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() < 16) return "***";
  // The last 4 bytes, less the tail of a character cut at their start: a
  // trace line stays valid UTF-8.
  std::string_view tail = secret.substr(secret.size() - 4);
  while (!tail.empty() && is_utf8_continuation(tail.front())) tail.remove_prefix(1);
  return "***" + std::string(tail);
}

std::string mask_header_line(std::string_view line) {
  static constexpr std::string_view kBearer = "Authorization: Bearer ";
  if (line.size() < kBearer.size() ||
      strncasecmp(line.data(), kBearer.data(), kBearer.size()) != 0) {
    return std::string(line);
  }
  return std::string(line.substr(0, kBearer.size())) + mask_secret(line.substr(kBearer.size()));
}

std::string mask_proxy(std::string_view proxy) {
  // A password may hold any byte, "@", "/", "?", "#" and "://" included, so
  // the user information is taken to run up to the last "@" of the text,
  // and all of it (user name too: "TOKEN@proxy" is common) is masked.
  const size_t start = authority_start(proxy);
  const size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  std::string out(proxy.substr(0, start));
  out += "***";
  out += proxy.substr(at);
  return out;
}

std::string mask_url(std::string_view url) {
  // The robot's token, and its signature, which with the token lets anyone
  // post for up to an hour.
  static constexpr std::string_view kKeys[] = {"access_token=", "sign="};
  // User information in the authority ("https://user:pass@host/...").
  const size_t start = authority_start(url);
  const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, authority_end - start).rfind('@');
  std::string out;
  if (at != std::string_view::npos) {
    out = std::string(url.substr(0, start)) + "***";
    url.remove_prefix(start + at);
    out.reserve(out.size() + url.size());
  }
  size_t query = url.find('?');
  if (query == std::string_view::npos) return out + std::string(url);
  out += url.substr(0, query + 1);
  size_t pos = query + 1;
  while (pos <= url.size()) {
    size_t end = url.find_first_of("&#", pos);
    if (end == std::string_view::npos) end = url.size();
    std::string_view param = url.substr(pos, end - pos);
    bool masked = false;
    for (std::string_view key : kKeys) {
      if (!masked && param.starts_with(key)) {
        out += key;
        out += mask_secret(param.substr(key.size()));
        masked = true;
      }
    }
    if (!masked) out += param;
    if (end == url.size()) break;
    out.push_back(url[end]);
    if (url[end] == '#') {
      out += url.substr(end + 1);
      break;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace nuv

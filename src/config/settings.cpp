/*
 * Reads and checks the program's settings: the API token, the backend origin, the first origin
 * line of backend.url, and the allowed-INN list. Each function reads the current variables and
 * files on every call. The forms without arguments take this process's environment and
 * `settings_directory()`. Failures are returned as the user-facing messages from the header, never
 * thrown.
 */
#include "config/settings.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "config/directories.hpp"
#include "platform/environment.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;

// A list over either limit is reported as damaged, not truncated.
constexpr std::uintmax_t kAllowedListMaxBytes = 1024;
constexpr std::size_t kAllowedListMaxEntries = 10;

std::string read_token_file(const fs::path& file) {
  // A missing, unreadable or non-UTF-8 token file reads as empty, meaning no token, not an error.
  if (!exists_as_regular_file(file)) return {};
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return {};
  return std::string(trim(*content));
}

bool is_inn_string(const nlohmann::json& value) {
  // `get_ref` is reached only after `is_string` succeeds, through the short-circuit of `&&`.
  return value.is_string() && config::is_inn(value.get_ref<const std::string&>());
}

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address() == boost::urls::ipv4_address(0x7F000001);
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // The comparison ignores case, so "LocalHost" passes while "a.localhost" does not.
      return to_lower_ascii(url.host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace

bool is_inn(std::string_view text) {
  return (text.size() == 10 || text.size() == 12) &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::string, std::string> configured_api_token(
    const platform::Environment& environment, const fs::path& settings_directory) {
  std::string token;
  // A variable that is blank after trimming falls back to the file, like an unset one.
  if (auto value = environment.variable("ASSISTANT_API_TOKEN")) token = std::string(trim(*value));
  if (token.empty()) token = read_token_file(settings_directory / "backend.token");
  // Length counts code points, not bytes: 16 two-byte characters make 32 bytes but are still
  // refused. An empty token passes and means none is configured.
  if (!token.empty() && count_code_points(token) < kMinimumTokenLength) {
    return std::unexpected(std::string(kTokenTooShort));
  }
  return token;
}

std::expected<std::string, std::string> validate_backend_origin(std::string_view text) {
  std::string_view origin = is_valid_utf8(text) ? trim(text) : text;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  const std::string kept(origin);

  const auto parsed = boost::urls::parse_uri(kept);
  if (!parsed) return std::unexpected(std::string(kOriginNeedsHttps));
  const boost::urls::url_view& url = *parsed;
  if (url.has_port() && !url.port().empty() &&
      (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535)) {
    return std::unexpected(std::string(kOriginNeedsHttps));
  }
  const std::string_view path = url.encoded_path();
  if (url.has_userinfo() || url.has_query() || url.has_fragment() ||
      !(path.empty() || path == "/")) {
    return std::unexpected(std::string(kOriginNotBare));
  }
  const std::string scheme = to_lower_ascii(url.scheme());
  const bool has_host = url.has_authority() && !url.encoded_host().empty();
  if (scheme == "https" && has_host) return kept;
  if (scheme == "http" && has_host && is_loopback_host(url)) return kept;
  return std::unexpected(std::string(kOriginNeedsHttps));
}

std::optional<std::string> backend_url_line(std::string_view content) {
  if (!is_valid_utf8(content)) return std::nullopt;
  // Byte order marks are dropped first, so a file that begins with one still yields its origin
  // line.
  content = drop_leading_byte_order_marks(content);
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = trim(content.substr(0, end));
    if (!line.empty() && !line.starts_with('#')) return std::string(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::expected<AllowedOrganisations, std::string> allowed_organisations(
    const fs::path& settings_directory) {
  const fs::path file = settings_directory / "allowed-inns.json";
  const auto damaged = [] { return std::unexpected(std::string(kAllowedListDamaged)); };

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  // `symlink_status` does not follow links. A lookup error or a missing file means no restriction
  // (an empty optional), while a link is not regular and is reported as damaged.
  if (ec || status.type() == fs::file_type::not_found) return AllowedOrganisations{};
  // Only a regular file is read: opening a FIFO would wait for a writer, a device could stream.
  if (status.type() != fs::file_type::regular) return damaged();
  const std::uintmax_t size = fs::file_size(file, ec);
  // If the size cannot be read, the check after reading still bounds the content.
  if (!ec && size > kAllowedListMaxBytes) return damaged();

  const auto content = read_file(file);
  // The bytes actually read are checked against the limit again, independent of the earlier size.
  if (!content || content->size() > kAllowedListMaxBytes || !is_valid_utf8(*content))
    return damaged();
  const nlohmann::json list = nlohmann::json::parse(drop_leading_byte_order_marks(*content),
                                                    nullptr, /*allow_exceptions=*/false);
  // An empty array is damaged too; only an absent file means no restriction.
  if (!list.is_array() || list.empty() || list.size() > kAllowedListMaxEntries) return damaged();
  std::set<std::string> inns;
  for (const nlohmann::json& entry : list) {
    // One non-INN entry rejects the whole list. Duplicate INNs collapse in the set, so 10 copies
    // of one INN pass the entry limit.
    if (!is_inn_string(entry)) return damaged();
    inns.insert(entry.get<std::string>());
  }
  return inns;
}

std::expected<std::string, std::string> configured_api_token() {
  return configured_api_token(platform::Environment::process(), settings_directory());
}

std::expected<AllowedOrganisations, std::string> allowed_organisations() {
  return allowed_organisations(settings_directory());
}

}  // namespace orvik::config

/*
 * Turns the installer's backend origin and INN list into the exact bytes of `backend.url` and
 * `allowed-inns.json`, each checked with the program's own rule, and puts them into the program
 * directory. write_settings makes a StagedFile for each non-empty value. put_in_place writes them
 * into a staging folder, has read_back parse them with the program's readers, and only then
 * renames each over its old file. The staging folder is removed afterwards whatever the outcome,
 * and remove_settings deletes just those two names.
 */
#include "settings_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "config/settings.hpp"

namespace orvik::msi_settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackendUrlFile = "backend.url";
constexpr std::string_view kAllowedInnsFile = "allowed-inns.json";
// A folder of the program directory where new files are made and read back before they are
// renamed into place: on the same volume, and with the same inherited access list.
constexpr std::string_view kStagingFolder = ".msi-settings";

// Splits on commas and trims each piece. The first piece that is not an INN is copied into
// `refused` and the result is empty. A std::set sorts and drops repeats, so "B, A, B" gives {A,
// B}. At least one piece is always checked, so an empty result only ever means a refusal.
std::set<std::string> split_inns(std::string_view list, std::string& refused) {
  std::set<std::string> inns;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view inn = trim(list.substr(0, comma));
    if (!config::is_inn(inn)) {
      refused = std::string(inn);
      return {};
    }
    inns.emplace(inn);
    if (comma == std::string_view::npos) return inns;
    list.remove_prefix(comma + 1);
  }
}

// One file to be put in place: its name and its content.
struct StagedFile {
  std::string_view name;
  std::string content;
};

// Whether the program reads the staged files in `staging` as the values they were made from.
std::expected<void, std::string> read_back(const fs::path& staging,
                                           const std::vector<StagedFile>& files) {
  for (const StagedFile& file : files) {
    if (file.name == kBackendUrlFile) {
      const auto content = read_file(staging / file.name);
      const auto line = content ? config::backend_url_line(*content) : std::nullopt;
      const auto origin = line ? config::validate_backend_origin(*line)
                               : std::unexpected(std::string("unreadable"));
      // The origin the program would read, plus the newline, must equal the staged bytes exactly.
      if (!origin || *origin + "\n" != file.content) {
        return std::unexpected(fmt::format("{}: the program reads it otherwise", file.name));
      }
    } else {
      // The reader takes a directory, so it finds the staged file only because the file carries
      // the program's own name. Its INNs, serialised again, must give the same sorted array.
      const auto inns = config::allowed_organisations(staging);
      if (!inns || !*inns || nlohmann::json(**inns).dump() + "\n" != file.content) {
        return std::unexpected(fmt::format("{}: the program reads it otherwise", file.name));
      }
    }
  }
  return {};
}

std::expected<void, std::string> put_in_place(const fs::path& directory,
                                              const std::vector<StagedFile>& files) {
  const fs::path staging = directory / kStagingFolder;
  std::error_code ec;
  fs::remove_all(staging, ec);
  // create_directory returns false without an error when the folder already exists, so only a real
  // error stops here.
  if (!fs::create_directory(staging, ec) && ec) {
    return std::unexpected(fmt::format("{}: {}", utf8_of(staging), ec.message()));
  }
  // Run as a lambda so that every return, early or not, still reaches the cleanup below.
  const auto result = [&]() -> std::expected<void, std::string> {
    for (const StagedFile& file : files) {
      if (auto written = write_file(staging / file.name, file.content); !written) {
        return std::unexpected(fmt::format("{}: {}", file.name, written.error()));
      }
    }
    // The read-back comes before any rename, so a file the program would refuse never replaces the
    // old one.
    if (auto checked = read_back(staging, files); !checked) return checked;
    for (const StagedFile& file : files) {
      fs::rename(staging / file.name, directory / file.name, ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", file.name, ec.message()));
    }
    return {};
  }();
  fs::remove_all(staging, ec);
  return result;
}

}  // namespace

std::expected<std::string, std::string> backend_url_content(std::string_view origin) {
  auto accepted = config::validate_backend_origin(origin);
  if (!accepted) return std::unexpected(fmt::format("{}: {}", kBackendUrlFile, accepted.error()));
  return *accepted + "\n";
}

std::expected<std::string, std::string> allowed_inns_content(std::string_view list) {
  std::string refused;
  const std::set<std::string> inns = split_inns(list, refused);
  if (inns.empty()) {
    return std::unexpected(
        fmt::format("{}: «{}» is not an INN (10 or 12 digits, INNs separated by commas)",
                    kAllowedInnsFile, refused));
  }
  // A JSON array made from a std::set is already ascending and without repeats, the form read_back
  // compares against.
  return nlohmann::json(inns).dump() + "\n";
}

std::expected<void, std::string> write_settings(const fs::path& directory,
                                                std::string_view backend_origin,
                                                std::string_view allowed_inns) {
  std::vector<StagedFile> files;
  if (!trim(backend_origin).empty()) {
    auto content = backend_url_content(backend_origin);
    if (!content) return std::unexpected(content.error());
    files.push_back({kBackendUrlFile, std::move(*content)});
  }
  if (!trim(allowed_inns).empty()) {
    auto content = allowed_inns_content(allowed_inns);
    if (!content) return std::unexpected(content.error());
    files.push_back({kAllowedInnsFile, std::move(*content)});
  }
  // Both values empty: nothing is staged and the directory is left untouched.
  if (files.empty()) return {};
  return put_in_place(directory, files);
}

std::expected<void, std::string> remove_settings(const fs::path& directory) {
  constexpr std::array<std::string_view, 2> kFiles = {kBackendUrlFile, kAllowedInnsFile};
  std::string failures;
  for (const std::string_view name : kFiles) {
    std::error_code ec;
    // fs::remove reports a missing file as false with no error, so an absent file adds nothing to
    // `failures`. Every name is tried even after a failure.
    fs::remove(directory / name, ec);
    if (ec) failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", name, ec.message());
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

}  // namespace orvik::msi_settings

/*
 * Reads a machine's systemd service units and its dpkg package database from the folders and file
 * in SoftwareSources, and only reads them. services() first walks every unit folder in precedence
 * order. It keeps the first file found for each service name and gathers the names linked from
 * *.wants and *.requires folders. It then parses each kept file with read_unit and derives the
 * start mode and state, so listing must finish before reading starts. programs() splits the status
 * file into blank-line-separated paragraphs and collects their fields into one Package, which the
 * finish step turns into a program when it is installed. Services come out sorted by unit file
 * name because they pass through a std::map.
 */
#include "platform/posix/installed_software_posix.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceSuffix = ".service";
// Unit files are a few hundred bytes; what lies beyond this is not read.
constexpr std::size_t kUnitFileLimit = 65'536;

// One kept unit file and what read_unit finds in it; once masked is set, parsing is skipped, so
// description and installable keep their defaults.
struct UnitFile {
  fs::path path;
  std::string description;
  bool installable = false;  // an [Install] section names a target or an alias
  bool masked = false;
};

// The size test rejects a file named only ".service", which would give an empty service name.
bool is_service_file_name(const std::string& name) {
  return name.size() > kServiceSuffix.size() && name.ends_with(kServiceSuffix);
}

// Any error, such as having no permission to look, counts as absent, so a folder that cannot be
// checked is skipped rather than reported.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first kUnitFileLimit bytes of a regular file; empty when it cannot be read.
std::string read_unit_text(const fs::path& path) {
  // A file that cannot be opened leaves the stream failed, so nothing is read, gcount is 0 and the
  // text is empty; a longer file is cut at the limit, mid-line if need be.
  std::ifstream in(path, std::ios::binary);
  std::string text(kUnitFileLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The description and the [Install] section of a unit file (systemd's INI form: sections, keys
// with "=", comments beginning with "#" or ";").
void read_unit(UnitFile& unit) {
  std::error_code ec;
  // symlink_status looks at the link itself; only a link whose target is literally /dev/null
  // counts as masked, and any other link is followed by the checks below.
  if (fs::is_symlink(fs::symlink_status(unit.path, ec))) {
    const fs::path target = fs::read_symlink(unit.path, ec);
    if (!ec && target == "/dev/null") {
      unit.masked = true;
      return;
    }
  }
  // Folders, devices and broken links are neither parsed nor masked, so the unit keeps an empty
  // description and reads as static unless it is linked.
  if (!fs::is_regular_file(unit.path, ec)) return;
  // An empty file masks the unit just as a link to /dev/null does; ec is tested so that a size
  // that could not be read is not taken as zero.
  if (fs::file_size(unit.path, ec) == 0 && !ec) {
    unit.masked = true;
    return;
  }
  const std::string text = read_unit_text(unit.path);
  // Holds the current header line, such as "[Unit]", as a view into text, which lives until the
  // function returns.
  std::string_view section;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    // When there is no final newline, the last piece is the last line and rest becomes empty,
    // which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A trimmed line in brackets opens a section; the name is later compared exactly, so
    // "[install]" opens a section from which no key is read.
    if (line.front() == '[' && line.back() == ']') {
      section = line;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    // Only the first Description counts; for "Description = Agent " the key and value are trimmed
    // to "Description" and "Agent". Any listed [Install] key with a non-empty value marks the unit
    // installable, which chooses "disabled" over "static".
    if (section == "[Unit]" && key == "Description" && unit.description.empty()) {
      unit.description = std::string(value);
    } else if (section == "[Install]" && !value.empty() &&
               (key == "WantedBy" || key == "RequiredBy" || key == "UpheldBy" || key == "Alias" ||
                key == "Also")) {
      unit.installable = true;
    }
  }
}

// One dpkg status paragraph's fields, continuation lines left out.
struct Package {
  std::string name;
  std::string status;
  std::string version;
  std::string maintainer;
  std::string synopsis;
};

// Installed, or on its way there or back: every state but "not-installed" and "config-files".
bool is_installed(std::string_view status) {
  // Only the last word of the status counts: "install ok installed" gives "installed" and
  // "deinstall ok config-files" gives "config-files"; an empty status is never installed.
  const auto last_space = status.rfind(' ');
  const std::string_view state =
      last_space == std::string_view::npos ? status : status.substr(last_space + 1);
  return !state.empty() && state != "not-installed" && state != "config-files";
}

// Holds only its sources; every call reads the disk afresh, so results reflect the files as they
// are at the time of the call.
class LinuxInstalledSoftware final : public InstalledSoftware {
 public:
  explicit LinuxInstalledSoftware(SoftwareSources sources) : sources_(std::move(sources)) {}

  std::string_view platform_name() const override { return "Linux"; }

  std::expected<std::vector<InstalledService>, std::string> services() const override {
    std::map<std::string, UnitFile> units;
    std::set<std::string> linked;  // units named in a *.wants or *.requires folder
    for (const fs::path& folder : sources_.unit_folders) {
      if (!exists_here(folder)) continue;
      std::error_code ec;
      // Iteration stops at the first error, and ec then holds that error for the check after the
      // loop.
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_error;
        // A failed type check reads as not a folder, so such an entry can still be taken as a unit
        // file by its name.
        if (it->is_directory(type_error)) {
          if (name.ends_with(".wants") || name.ends_with(".requires")) {
            collect_links(it->path(), linked);
          }
          continue;
        }
        // Earlier folders are walked first, so the first file of a name wins and later files of
        // the same name are never read.
        if (is_service_file_name(name) && !units.contains(name)) {
          units.emplace(name, UnitFile{.path = it->path()});
        }
      }
      // A folder that exists but cannot be listed fails the whole call, unlike a folder that is
      // missing.
      if (ec) return std::unexpected(folder.string() + ": " + ec.message());
    }
    // Checked once: if no control-group folder exists, every state is "unknown" and is_running is
    // never asked.
    const bool has_control_groups =
        std::ranges::any_of(sources_.control_group_folders, exists_here);
    std::vector<InstalledService> services;
    services.reserve(units.size());
    for (auto& [file_name, unit] : units) {
      read_unit(unit);
      // Masked wins over linked, and linked over installable, so a masked unit with a link in a
      // .wants folder still reads as masked.
      std::string start_mode = unit.masked                  ? "masked"
                               : linked.contains(file_name) ? "enabled"
                               : unit.installable           ? "disabled"
                                                            : "static";
      // The suffix is cut by length: "cron.service" has 12 characters, less 8, which leaves
      // "cron".
      services.push_back({
          .name = file_name.substr(0, file_name.size() - kServiceSuffix.size()),
          .display_name = std::move(unit.description),
          .state = !has_control_groups     ? "unknown"
                   : is_running(file_name) ? "running"
                                           : "stopped",
          .start_mode = std::move(start_mode),
      });
    }
    return services;
  }

  ProgramList programs() const override {
    // A read failure yields an empty list with an error that names the file; nothing is parsed.
    auto content = read_file(sources_.package_status);
    if (!content) return {.error = sources_.package_status.string() + ": " + content.error()};
    std::vector<InstalledProgram> programs;
    Package package;
    // Runs at each paragraph end and once after the loop. It drops a paragraph that has no Package
    // field or whose state is not installed, and the reset is needed because moved-from strings
    // hold no promised value.
    const auto finish = [&] {
      if (!package.name.empty() && is_installed(package.status)) {
        programs.push_back({.name = std::move(package.name),
                            .version = std::move(package.version),
                            .publisher = std::move(package.maintainer),
                            .summary = std::move(package.synopsis)});
      }
      package = Package{};
    };
    std::string_view rest = *content;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Strips a trailing CR so that files with CRLF line ends compare the same.
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A whitespace-only line ends a paragraph; several such lines in a row finish an empty
      // Package, which adds nothing.
      if (trim(line).empty()) {
        finish();
        continue;
      }
      // As a result, only the first line of a Description becomes the synopsis, and an indented
      // "Package:" is never taken as a field.
      if (line.front() == ' ' || line.front() == '\t') continue;  // a field's continuation
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view field = line.substr(0, colon);
      std::string value(trim(line.substr(colon + 1)));
      // Field names are matched exactly, including case, and a repeated field overwrites the
      // earlier value.
      if (field == "Package") {
        package.name = std::move(value);
      } else if (field == "Status") {
        package.status = std::move(value);
      } else if (field == "Version") {
        package.version = std::move(value);
      } else if (field == "Maintainer") {
        package.maintainer = std::move(value);
      } else if (field == "Description") {
        package.synopsis = std::move(value);
      }
    }
    // Takes the last paragraph when the file does not end with a blank line.
    finish();
    return {.programs = std::move(programs)};
  }

 private:
  // Records the file name of every entry, whatever kind it is; a folder that cannot be read adds
  // nothing and raises no error.
  static void collect_links(const fs::path& folder, std::set<std::string>& linked) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      linked.insert(it->path().filename().string());
    }
  }

  // A unit counts as running when a directory named after its file, such as "cron.service", exists
  // in any control-group folder.
  [[nodiscard]] bool is_running(const std::string& unit_file_name) const {
    return std::ranges::any_of(sources_.control_group_folders, [&](const fs::path& folder) {
      std::error_code ec;
      return fs::is_directory(folder / unit_file_name, ec);
    });
  }

  const SoftwareSources sources_;
};

}  // namespace

std::unique_ptr<InstalledSoftware> make_installed_software(SoftwareSources sources) {
  return std::make_unique<LinuxInstalledSoftware>(std::move(sources));
}

const InstalledSoftware& InstalledSoftware::system() {
  // Built once on first use with the default system sources; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const LinuxInstalledSoftware software{SoftwareSources{}};
  return software;
}

}  // namespace orvik::platform

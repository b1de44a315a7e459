/*
 * Serves the demo web files from a folder. The request path becomes a relative name. The name must
 * pass a character and shape check, carry an extension listed in kContentTypes, and name an
 * existing regular file that reads successfully. Any failure gives the same plain-text 404.
 */
#include "web_routes.hpp"

#include <algorithm>
#include <map>

#include "answers.hpp"
#include "common/files.hpp"

namespace orvik::standin {
namespace {

const std::map<std::string, std::string, std::less<>> kContentTypes = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"}};

// Accepts names such as "css/site.css" and refuses "/etc", "../x", "a//b" and any name holding
// ".." anywhere, even "a..b".
bool is_plain_relative(std::string_view path) {
  const bool allowed_characters = std::ranges::all_of(path, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '/';
  });
  return !path.empty() && allowed_characters && !path.starts_with('/') &&
         path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

Answer not_found() {
  return text_answer(404, "text/plain; charset=utf-8", "Страница не найдена.\n");
}

}  // namespace

Handler web_pages(std::filesystem::path web_dir) {
  return [web_dir = std::move(web_dir)](const Request& request) {
    const std::string relative =
        request.path == "/" ? std::string("index.html") : request.path.substr(1);
    if (!is_plain_relative(relative)) return not_found();
    const auto file = web_dir / relative;
    // The extension lookup is case-sensitive, so "logo.PNG" is answered with 404.
    const auto type = kContentTypes.find(file.extension().string());
    if (type == kContentTypes.end() || !exists_as_regular_file(file)) return not_found();
    auto content = read_file(file);
    if (!content) return not_found();
    return text_answer(200, type->second, std::move(*content));
  };
}

}  // namespace orvik::standin

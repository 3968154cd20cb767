// Static-file answers for the bridge (internal to the shell library).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace tandemoor {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(std::time_t t);
// IMF-fixdate, RFC 850 or asctime form; nothing for anything else.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// A short plain-text answer: the text and a line break.
void ReplyText(httplib::Response& res, int status, std::string_view text);

// Answers `req` with the file at `path`, streamed from disk a piece at a
// time: Content-Length, Accept-Ranges, Last-Modified, 304 for an
// If-Modified-Since that is not older than the file, a single byte range
// as 206 (416 when it starts past the end; several ranges get the whole
// file), the given type or one guessed from the name, then the first
// bytes; 404 when the file does not exist.
void ServeFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               std::string contentType, const std::string& contentDisposition);

}  // namespace tandemoor

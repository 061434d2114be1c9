// Start-up's warnings about secrets every local account may read: the
// auth files holding API keys, the settings file when it holds an
// internal-endpoint key, and the TLS private key when HTTPS is on. The
// service still starts; the warning names the file and the chmod that
// makes it private.

#ifndef KORVANE_KORVANE_SECRET_WARNINGS_H_
#define KORVANE_KORVANE_SECRET_WARNINGS_H_

#include <string>
#include <vector>

namespace korvane {

class Auth;
class Config;

// The warnings, in this order: auth files (name order), the settings file
// at `settings_path` (only when a line of it sets LogsApiKey or
// HealthApiKey to a non-empty text), the file of SslKey (only when
// SslEnabled is true). Never throws but std::bad_alloc.
std::vector<std::string> readable_secret_warnings(
    const std::string& settings_path, const Config& config, const Auth& auth);

}  // namespace korvane

#endif  // KORVANE_KORVANE_SECRET_WARNINGS_H_

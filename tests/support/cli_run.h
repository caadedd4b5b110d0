// The command-line program as the tests run it (KEELSTONE_CLI_PATH is set by
// the test build).
#pragma once

#include "temp_image.h"

#include <string>

namespace ks::test {

// Runs the program with arguments (words as the shell reads them): its exit
// status; stdout into out, stderr into err (dropped when err is null).
inline int runCli(const std::string &arguments, std::string *out = nullptr, std::string *err = nullptr) {
    const std::string command = std::string(KEELSTONE_CLI_PATH) + " " + arguments;
    if (!err)
        return runCommand(command + " 2>/dev/null", out);
    TempDir scratch;
    const std::filesystem::path errFile = scratch / "stderr";
    const int code = runCommand(command + " 2>'" + errFile.string() + "'", out);
    const std::vector<std::uint8_t> bytes = fileBytes(errFile);
    err->assign(bytes.begin(), bytes.end());
    return code;
}

} // namespace ks::test

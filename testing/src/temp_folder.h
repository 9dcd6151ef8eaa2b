// Test fixtures for real files: a fresh temporary folder per test and scoped environment values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// A new, empty folder under the test temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable and restores the old value at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes the bytes as the whole file, creating missing folders; fails the test on error.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
// The whole file, or absent when it can't be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

}  // namespace testing_support

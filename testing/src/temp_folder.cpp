/*
 * Ties a test's folder and environment changes to the lifetime of an object, and reads and writes
 * whole files as byte strings. Destructors undo what the constructors did; folder cleanup ignores
 * errors, since a destructor must not throw.
 */
#include "temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

TempFolder::TempFolder() {
    const char* base = std::getenv("TEST_TMPDIR");
    // An empty TEST_TMPDIR counts as unset, or the folder would land in the root directory.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/varnholt-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may have taken away its own rights to the folder, which would stop the removal. Only
    // the top folder gets them back.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, since the setenv or unsetenv below may invalidate the pointer. A variable
    // set to "" is kept apart from an unset one.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has an empty parent, which create_directories must not be given.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("couldn't write " + path.string());
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // For an empty file this sets the fail bit of `text`, not of `file`; the result is still an
    // empty string, not an absent one.
    text << file.rdbuf();
    return text.str();
}

}  // namespace testing_support

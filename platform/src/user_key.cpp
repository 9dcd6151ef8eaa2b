/*
 * Seals small pieces of data with a random key kept in a file in the user's data folder.
 * protect_for_user loads the key, making it on first use, and encrypts under a fresh nonce;
 * unprotect_for_user reverses this but never makes a key. A sealed block is one version byte, the
 * nonce, then the ciphertext with its tag. Key creation settles races through the file system, so
 * threads and processes that start together end up with the same key.
 */
#include "user_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "known_folders.h"

namespace platform {

namespace {

constexpr std::uint8_t sealed_version = 1;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The reason is taken from errno as it stands at the call.
std::string os_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// sodium_init returns 1 when it has already run, so repeated calls count as success.
bool sodium_ready() { return sodium_init() >= 0; }

// Creates the folder and its missing ancestors, each new one readable by the user alone.
bool make_private_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    // Ancestors come first, since mkdir makes one level only. The recursion ends at a folder that
    // exists or, for a relative path, at the empty parent.
    if (!make_private_folders(folder.parent_path())) return false;
    // EEXIST means that someone else made the folder after the stat above.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

std::expected<UserKey, std::string> read_key(const std::filesystem::path& key_file) {
    int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("couldn't open", key_file));
    UserKey key{};
    std::uint8_t extra;
    ssize_t got = ::read(fd, key.data(), key.size());
    // One byte more is asked for to tell a key of the exact size from the start of a longer file;
    // a longer file or a failed read makes `more` nonzero.
    ssize_t more = got == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : 0;
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size()) || more != 0) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected("damaged user key " + key_file.string());
    }
    return key;
}

// Writes a new key to a temporary file and links it into place, so a key that another process
// made first wins and no reader ever sees a half-written key.
std::expected<UserKey, std::string> make_key(const std::filesystem::path& key_file) {
    if (!make_private_folders(key_file.parent_path()))
        return std::unexpected(os_error("couldn't create", key_file.parent_path()));
    UserKey key{};
    randombytes_buf(key.data(), key.size());
    // The temporary file lies beside the key because a hard link can't cross file systems. O_EXCL
    // refuses a name that is already taken.
    std::filesystem::path temporary = key_file;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", randombytes_random());
    temporary += suffix;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error("couldn't create", temporary));
    // fsync comes before the link, so the key's name doesn't appear ahead of its bytes on the
    // disk.
    bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write.
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(os_error("couldn't write", temporary));
    }
    // Unlike rename, link fails when the target exists, so a key already in place is never
    // overwritten.
    int linked = ::link(temporary.c_str(), key_file.c_str());
    // Saved because the unlink that follows can change errno.
    int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return key;
    sodium_memzero(key.data(), key.size());
    // Another maker won: this key is wiped and the winner's is used, or data sealed with this one
    // could never be opened again.
    if (link_error == EEXIST) return read_key(key_file);
    errno = link_error;
    return std::unexpected(os_error("couldn't create", key_file));
}

}  // namespace

std::filesystem::path user_key_path() {
    auto folder = data_folder();
    // Without a data folder the path is empty, which load_user_key reports as an error.
    if (!folder) return {};
    return *folder / "varnholt" / "user.key";
}

std::expected<UserKey, std::string> load_user_key(const std::filesystem::path& key_file, bool create) {
    if (key_file.empty()) return std::unexpected("no folder for the user key");
    if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
    auto key = read_key(key_file);
    // Without `create` a missing key stays an error.
    if (key || !create) return key;
    struct stat info {};
    // There but unreadable: never replaced. It may also have just been made by another thread or
    // process between the read and this look, so read it once more.
    if (::lstat(key_file.c_str(), &info) == 0) return read_key(key_file);
    // lstat doesn't follow links, so a dangling link at this path counts as present and doesn't
    // lead here.
    return make_key(key_file);
}

std::optional<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> plain,
                                                          const std::filesystem::path& key_file) {
    auto key = load_user_key(key_file, true);
    if (!key) return std::nullopt;
    // The overhead is 1 + 24 + 16 = 41 bytes: 100 bytes of plain data become 141, and empty data
    // becomes 41.
    std::vector<std::uint8_t> sealed(1 + nonce_size + plain.size() + tag_size);
    sealed[0] = sealed_version;
    std::uint8_t* nonce = sealed.data() + 1;
    // A nonce must not repeat under one key; at 24 bytes, random ones are long enough for that.
    randombytes_buf(nonce, nonce_size);
    unsigned long long length = 0;
    // The version byte is passed as additional data: it stays readable, but the tag covers it, so
    // a changed one makes decryption fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 1 + nonce_size, &length, plain.data(), plain.size(),
                                               sealed.data(), 1, nullptr, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    sealed.resize(1 + nonce_size + length);
    return sealed;
}

std::optional<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> sealed,
                                                            const std::filesystem::path& key_file) {
    // The length test comes first: it guards the look at the version byte and keeps the
    // subtractions below from wrapping round.
    if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != sealed_version) return std::nullopt;
    // A new key couldn't open what an earlier one sealed, so none is made here.
    auto key = load_user_key(key_file, false);
    if (!key) return std::nullopt;
    std::vector<std::uint8_t> plain(sealed.size() - 1 - nonce_size - tag_size);
    unsigned long long length = 0;
    int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr,
                                                            sealed.data() + 1 + nonce_size,
                                                            sealed.size() - 1 - nonce_size, sealed.data(), 1,
                                                            sealed.data() + 1, key->data());
    sodium_memzero(key->data(), key->size());
    // Nonzero means the tag didn't match: the block was altered or sealed with a different key.
    if (opened != 0) return std::nullopt;
    plain.resize(length);
    return plain;
}

}  // namespace platform

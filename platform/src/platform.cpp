// Placeholder translation unit so the library exists before its first layer lands.
namespace platform {
void keep_library() {}
}  // namespace platform

namespace testing_support {
void keep_library() {}
}  // namespace testing_support

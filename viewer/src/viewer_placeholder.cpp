namespace viewer {
void keep_library() {}
}  // namespace viewer

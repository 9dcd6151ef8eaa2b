// Allocations the graphics stack keeps until the process ends (the software Vulkan driver and
// LLVM's code generator, the validation layer, the X11 client, SDL's drivers and the D-Bus
// connection they open): they are theirs, not the program's, so leak checking of the tests that
// open a window or a graphics device in this process leaves them out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:libLLVM\n"
           "leak:libvulkan.so\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libX11.so\n"
           "leak:libxcb.so\n"
           "leak:libdbus-1.so\n"
           "leak:libSDL2\n";
}

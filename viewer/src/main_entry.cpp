/*
 * Names the main thread before the log is initialised, then exits successfully.
 */
#include "applog.h"

int main() {
    applog::set_thread_name("main");
    applog::init("viewer.log");
    return 0;
}

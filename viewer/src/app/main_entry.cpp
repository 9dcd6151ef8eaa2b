// The process entry: runs the start-up and turns its final failure into "Error: ..." and exit code 1.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/start.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto devices = std::make_shared<app::EarlyDeviceLists>();
    auto create = [devices](const gui::CreationContext& creation) {
        return app::create_app(creation, app::real_services(devices));
    };
    auto result = app::run(args, create, {}, [devices] { devices->list(); });
    if (result) return 0;
    std::string line = fmt::format("Error: {}\n", result.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

// Builds without a desktop library: the stand-in runs without a window.
#include "tools/orlavo/window.h"

namespace orlavo {

struct DemoWindow::Impl {};

DemoWindow::DemoWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DemoWindow::~DemoWindow() = default;

std::unique_ptr<DemoWindow> DemoWindow::Open(const std::string& /*title*/) { return nullptr; }

void DemoWindow::Pump() {}

}  // namespace orlavo

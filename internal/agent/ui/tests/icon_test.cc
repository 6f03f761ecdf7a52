// The status window carries the program's own icon, loaded from the
// program's resources by its number: this test program is built with
// agent.exe's icon (icon_test.rc). Windows only: the simulated Windows has
// no resources.
#include <gtest/gtest.h>

#include "ui/window.h"
#include "win/api.h"

namespace agent::ui {
namespace {

TEST(WindowIcon, ComesFromTheProgramsResources) {
  auto w = Window::Start();
  ASSERT_TRUE(w) << w.error().Message();
  win::HWND main = win::user32::FindWindowW(u"ZelfoSoporteWnd", u"Soporte remoto Zelfo");
  ASSERT_NE(main, 0u);
  EXPECT_NE(win::user32::GetClassLongPtrW(main, win::user32::GCLP_HICON), 0u);
}

}  // namespace
}  // namespace agent::ui

import QtQuick
import QtTest
import Velmor

TestCase {
    name: "Theme"

    Component { id: appComponent; VelmorApp { width: 400; height: 300 } }

    function cleanup() {
        Shell.themeMode.mode = ThemeModeController.Mode.System
        TestShell.setSystemDark(false)
        tryVerify(() => VelmorTheme.blend === 0, 1000)
    }

    function test_mode_switch_animates_to_the_dark_scheme() {
        createTemporaryObject(appComponent, this)
        compare(VelmorTheme.transitionMs, 200)
        compare(Shell.themeMode.mode, ThemeModeController.Mode.System)
        Shell.themeMode.mode = ThemeModeController.Mode.Dark
        verify(VelmorTheme.dark)
        tryVerify(() => Qt.colorEqual(VelmorTheme.surface, "#121821"), 1000)
        verify(Qt.colorEqual(VelmorTheme.primary, "#8fb4c9"))
        verify(Qt.colorEqual(VelmorTheme.bubbleOut, VelmorTheme.primaryContainer))
        Shell.themeMode.mode = ThemeModeController.Mode.Light
        tryVerify(() => Qt.colorEqual(VelmorTheme.surface, "#f4f6f8"), 1000)
        verify(Qt.colorEqual(VelmorTheme.surfaceContainerHighest, "#ffffff"))
    }

    function test_system_mode_follows_the_system() {
        Shell.themeMode.mode = ThemeModeController.Mode.System
        TestShell.setSystemDark(true)
        verify(Shell.themeMode.effectiveDark)
        Shell.themeMode.mode = ThemeModeController.Mode.Light
        verify(!Shell.themeMode.effectiveDark)
        Shell.themeMode.mode = ThemeModeController.Mode.System
        verify(Shell.themeMode.effectiveDark)
        TestShell.setSystemDark(false)
        verify(!Shell.themeMode.effectiveDark)
    }

    function test_root_view_applies_the_mode() {
        const app = createTemporaryObject(appComponent, this)
        Shell.themeMode.mode = ThemeModeController.Mode.Dark
        verify(VelmorTheme.dark)
        Shell.themeMode.mode = ThemeModeController.Mode.System
        verify(!VelmorTheme.dark)
    }
}

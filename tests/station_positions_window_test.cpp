// The positions of a pass of several units: their settings, and the station window that runs
// them side by side.

#include <gtest/gtest.h>

#include <QSettings>

#include "station/settings.h"

namespace kv::station::test {
namespace {

using instruments::PositionPort;

// Puts the remembered settings back however the test ends.
struct KeptSettings {
    StationSettings kept = LoadStationSettings();
    ~KeptSettings()
    {
        QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).remove("positions");
        SaveStationSettings(kept);
    }
};

} // namespace

TEST(StationPositionSettings, RememberedWithTheirPortsAndAddresses)
{
    KeptSettings keep;
    EXPECT_EQ(LoadStationSettings().positionCount, 1);
    StationSettings s = keep.kept;
    s.positionCount = 3;
    s.positions = {{"COM1", std::nullopt}, {"/dev/ttyUSB4", 7}, {"COM12", std::nullopt}};
    SaveStationSettings(s);
    const StationSettings back = LoadStationSettings();
    EXPECT_EQ(back.positionCount, 3);
    EXPECT_EQ(back.positions, s.positions);
    EXPECT_EQ(back.positionsProblem, "");
    // More positions than were remembered: the new ones on COMk, found by the search.
    QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).setValue("positions/count", 5);
    const StationSettings more = LoadStationSettings();
    ASSERT_EQ(more.positions.size(), 5);
    EXPECT_EQ(more.positions[3], (PositionPort{"COM4", std::nullopt}));
    EXPECT_EQ(more.positions[4], (PositionPort{"COM5", std::nullopt}));
}

// A remembered value that is none is refused with what was wrong, and a sound one taken instead.
TEST(StationPositionSettings, AValueThatIsNoneRefusedWithWhy)
{
    KeptSettings keep;
    struct Case {
        const char* count;
        const char* address;
        int positions;
        const char* problem;
    };
    const Case cases[] = {
        {"17", "search", 1, "设置中的表位数“17”无效（须是 1 到 16），按 1 个表位"},
        {"0", "search", 1, "设置中的表位数“0”无效（须是 1 到 16），按 1 个表位"},
        {"four", "search", 1, "设置中的表位数“four”无效（须是 1 到 16），按 1 个表位"},
        {"2", "256", 2, "设置中表位1的站地址“256”无效（须是 1 到 255），按搜索"},
        {"2", "3a", 2, "设置中表位1的站地址“3a”无效（须是 1 到 255），按搜索"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count + std::string(" ") + c.address);
        {
            QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
            s.setValue("positions/count", QString::fromLatin1(c.count));
            s.beginWriteArray("positions/ports", 1);
            s.setArrayIndex(0);
            s.setValue("port", "COM2");
            s.setValue("address", QString::fromLatin1(c.address));
            s.endArray();
        }
        const StationSettings loaded = LoadStationSettings();
        EXPECT_EQ(loaded.positionCount, c.positions);
        ASSERT_EQ(loaded.positions.size(), c.positions);
        EXPECT_EQ(loaded.positions[0], (PositionPort{"COM2", std::nullopt}));
        EXPECT_EQ(loaded.positionsProblem.toStdString(), c.problem);
    }
}

TEST(StationPositionSettings, PortsAndAddressesCheckedBeforeAPass)
{
    struct Case {
        QList<PositionPort> positions;
        const char* problem;
    };
    const Case cases[] = {
        {{{"COM1", std::nullopt}, {"/dev/ttyUSB0", 3}}, ""},
        {{{"COM1", std::nullopt}, {"ttyUSB0", 3}}, "表位2：端口 \"ttyUSB0\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）"},
        {{{"COM0", std::nullopt}}, "表位1：端口 \"COM0\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）"},
        {{{"COM1", std::nullopt}, {"COM2", 0}}, "表位2：站地址须在 1 到 255 之间"},
        {{{"COM1", std::nullopt}, {"COM2", 1}, {"COM1", 2}}, "表位3：端口 COM1 已用于表位1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PositionsProblem(c.positions).toStdString(), c.problem);
}

} // namespace kv::station::test

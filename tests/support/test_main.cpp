#include <gtest/gtest.h>

#include "data_folders.h"
#include "log_holder.h"
#include "platform.h"
#include "temp_home.h"

// Every test binary runs in a scratch home with the daily logger set up once and a peer's closed
// connection reported as an error, as the agent does at start.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorbal::Platform::ignoreBrokenPipe();
    quorbal::Testing::TempHome home;
    quorbal::LogHolder::instance().init(quorbal::getLogsFolder());
    return RUN_ALL_TESTS();
}

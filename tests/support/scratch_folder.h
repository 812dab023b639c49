// A folder of its own for each test that writes files, made before the test and removed after
// it: the name holds the process, the suite and the test, since CTest runs the tests of a
// program side by side.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvane {

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(folder_); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Writes `text` (any bytes) to a file of this name in the folder; its path.
    std::string write(const std::string& name, std::string_view text) const {
        const std::filesystem::path path = folder_ / name;
        std::ofstream(path, std::ios::binary).write(text.data(), std::streamsize(text.size()));
        return path.string();
    }

    std::filesystem::path folder_ = [] {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::filesystem::temp_directory_path()
               / ("orvane-test-" + std::to_string(::getpid()) + "-" + test->test_suite_name()
                  + "-" + test->name());
    }();
};

}  // namespace orvane

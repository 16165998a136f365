// Numbers from the environment: a whole decimal number within the
// setting's range is taken; anything else leaves the default.
#include "environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(EnvironmentNumber, OnlyAWholeNumberInRangeIsTaken) {
    struct Case {
        const char *text;  // null: unset
        bool taken;
        long value;
    } cases[] = {
        {"250", true, 250},   {"0", true, 0},      {"+7", true, 7},
        {"1000", true, 1000}, {"1001", false, 0},  {"-1", false, 0},
        {"12ms", false, 0},   {" 5", true, 5},     {"5 ", false, 0},
        {"", false, 0},       {nullptr, false, 0}, {"99999999999999999999", false, 0},
        {"0x10", false, 0},   {"abc", false, 0},
    };
    for (const Case &c : cases) {
        if (c.text)
            setenv("VELMORA_TEST_NUMBER", c.text, 1);
        else
            unsetenv("VELMORA_TEST_NUMBER");
        long value = -42;
        EXPECT_EQ(ReadEnvironmentNumber("VELMORA_TEST_NUMBER", 0, 1000, &value) == 1, c.taken)
            << (c.text ? c.text : "(unset)");
        EXPECT_EQ(value, c.taken ? c.value : -42) << (c.text ? c.text : "(unset)");
        int setting = 9;
        ReadEnvironmentInt("VELMORA_TEST_NUMBER", 0, 1000, &setting);
        EXPECT_EQ(setting, c.taken ? (int)c.value : 9);
    }
    unsetenv("VELMORA_TEST_NUMBER");
}

}  // namespace

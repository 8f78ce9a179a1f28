/*
 * Checks that format_link_error prints the bare name of each case and, for an I/O error, the OS
 * error in parentheses. It also checks that the numeric kinds stay 0 to 3 in a fixed order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kestrin_core/link_error.h"

namespace {

using kestrin_core::format_link_error;
using kestrin_core::LinkError;

TEST(LinkError, DebugTextIsTheCaseNameAndForIoErrorsTheOsErrorInParentheses) {
    EXPECT_EQ(format_link_error(LinkError::connection_error()), "ConnectionError");
    EXPECT_EQ(format_link_error(LinkError::device_not_found()), "DeviceNotFoundError");
    EXPECT_EQ(format_link_error(LinkError::timeout()), "Timeout");
    EXPECT_EQ(format_link_error(LinkError::io_error(support::OsError::from_errno(EIO))),
              "IoError(Os { code: 5, kind: Other, message: \"Input/output error\" })");
}

TEST(LinkError, CasesAreNumberedInTheirFixedOrder) {
    EXPECT_EQ(static_cast<int>(LinkError::connection_error().kind()), 0);
    EXPECT_EQ(static_cast<int>(LinkError::device_not_found().kind()), 1);
    // A default-made OsError is enough here, since only the kind is checked.
    EXPECT_EQ(static_cast<int>(LinkError::io_error({}).kind()), 2);
    EXPECT_EQ(static_cast<int>(LinkError::timeout().kind()), 3);
}

} // namespace

/*
 * Checks the conversion between enumerations and raw integers. A table pairs each type with its
 * number of values, and one template walks every row: all raw values from zero up must convert and
 * come back unchanged, and those outside must be refused. Compile-time assertions cover argument
 * types that must not be accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include "remotesession/DXUISessionRemoteControlViewModels/DXEnumerations.h"

namespace {

// The count is one more than the last valid raw value: 5 means 0 to 4. It must be at least 2,
// because checkRow expects the first and last values to differ.
template <typename E, std::uint64_t Count>
struct Row {
  using Enum = E;
  static constexpr std::uint64_t count = Count;
};

// Every enumeration with the number of raw values it has.
using Rows = std::tuple<
    Row<DXBlackScreenState, 5>, Row<DXToolbarCtrlAltDeleteResult, 3>,
    Row<DXToolbarShowBlackScreenResult, 4>, Row<DXToolbarShowDisableServerInputResult, 4>,
    Row<DXScriptType, 2>, Row<DXRemoteScriptingState, 7>, Row<DXRemoteScriptingRunAsAdminState, 5>,
    Row<DXRemotePrintingActionType, 4>, Row<DXToolbarChangeDirectionResult, 9>,
    Row<DXToolbarAskForRemoteControlAccessResult, 2>, Row<DXRemoteScriptingDownloadStatus, 3>,
    Row<DXToolbarRemoteRebootResult, 3>, Row<DXToolbarChangeScreenResolutionResult, 2>,
    Row<DXRemotePrintingErrorType, 10>, Row<DXRemotePrintingTransferStatusType, 2>,
    Row<DXToolbarWinUIControlEventsResult, 2>, Row<DXInstantSupportPromptType, 3>,
    Row<DXRCSessionInfoParticipantType, 2>, Row<DXRCSessionInfoParticipantSwitchSidesResult, 8>,
    Row<DXQuickStepType, 18>, Row<DXQuickStepAvailable, 6>, Row<DXQuickStepsState, 6>,
    Row<DXSessionRecordingState, 4>, Row<DXSessionRecordingActionsToggleResult, 5>,
    Row<DXSessionRecordingActionsStopResult, 2>, Row<DXToolbarRemoveWallpaperResult, 2>,
    Row<DXRemoteActionErrorType, 7>>;

template <typename E, typename T>
concept BuildsFrom = requires(T raw) {
  DXEnumFromRaw<E>(raw);
};

// Only the exact raw type is taken: a wider or signed-for-unsigned argument does not compile.
static_assert(BuildsFrom<DXInstantSupportPromptType, std::uint8_t>);
// An int of 258 would wrap to 2 in one byte and pass as valid, so the call itself must be refused.
static_assert(!BuildsFrom<DXInstantSupportPromptType, int>);
static_assert(!BuildsFrom<DXInstantSupportPromptType, std::uint64_t>);
static_assert(!BuildsFrom<DXQuickStepType, int>);
static_assert(!BuildsFrom<DXQuickStepType, std::int64_t>);
static_assert(!BuildsFrom<DXToolbarChangeDirectionResult, std::uint64_t>);
static_assert(sizeof(DXInstantSupportPromptType) == 1);

template <typename R>
void checkRow() {
  using E = typename R::Enum;
  using Raw = std::underlying_type_t<E>;
  SCOPED_TRACE(typeid(E).name());
  const Raw last = static_cast<Raw>(R::count - 1);
  for (Raw raw = 0; raw <= last; ++raw) {
    auto value = DXEnumFromRaw<E>(raw);
    // ASSERT and not EXPECT, because the next line dereferences the value. The unary plus prints a
    // one-byte raw value as a number, not a character.
    ASSERT_TRUE(value.has_value()) << +raw;
    EXPECT_EQ(DXEnumRawValue(*value), raw);
  }
  // The sum of small integers is an int, so it is cast back to the exact raw type.
  EXPECT_FALSE(DXEnumFromRaw<E>(static_cast<Raw>(last + 1)).has_value());
  EXPECT_FALSE(DXEnumFromRaw<E>(std::numeric_limits<Raw>::max()).has_value());
  // For an unsigned type, Raw{-1} would not compile; if constexpr discards the branch.
  if constexpr (std::is_signed_v<Raw>) {
    EXPECT_FALSE(DXEnumFromRaw<E>(Raw{-1}).has_value());
    EXPECT_FALSE(DXEnumFromRaw<E>(std::numeric_limits<Raw>::min()).has_value());
  }
  // Values built apart from one raw value are equal and hash alike.
  const E a = *DXEnumFromRaw<E>(last);
  const E b = *DXEnumFromRaw<E>(last);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<E>{}(a), std::hash<E>{}(b));
  EXPECT_NE(*DXEnumFromRaw<E>(Raw{0}), a);
}

TEST(DXEnumerations, EveryEnumerationTakesItsRangeAndRefusesTheRest) {
  // The fold calls checkRow once per row, in table order.
  std::apply([](auto... rows) { (checkRow<decltype(rows)>(), ...); }, Rows{});
}

TEST(DXEnumerations, OneByteTypeRefusesWhatWouldWrap) {
  EXPECT_TRUE(DXEnumFromRaw<DXInstantSupportPromptType>(std::uint8_t{2}).has_value());
  EXPECT_FALSE(DXEnumFromRaw<DXInstantSupportPromptType>(std::uint8_t{3}).has_value());
}

}  // namespace

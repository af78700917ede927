/*
 * Checks the engine's wrappers around the host callback table from the host's side. A fake host
 * copies each payload as it arrives and may then overwrite it, so a test sees both what the
 * wrapper sent and what it made of the reply. The callbacks are plain function pointers, so the
 * recorder keeps its state in static members that outlive a test, and a test sets the ones it
 * depends on before calling. Missing tables, null slots and text without a terminator are covered
 * as well.
 */
#include "engine/host_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quenra3 {
namespace {

// A host that records the payload bytes it receives and then answers what the test set.
struct RecordingHost {
  static inline std::vector<uint8_t> received;
  static inline uint32_t last_id = 0;
  static inline bool answer = false;
  static inline std::vector<char> text;  // copied raw into string buffers

  static int32_t QUENRA3_CALL QueryProperty(int32_t, uint32_t id, void* payload) {
    last_id = id;
    // The size must not exceed the caller's payload, since that many bytes are read and perhaps
    // written. Two ids carry one 32-bit value; the rest are taken as a pair, 8 bytes.
    const size_t size = id == QUENRA3_PROPERTY_FLAGS || id == QUENRA3_PROPERTY_F0_ESTIMATOR ? 4 : 8;
    const auto* bytes = static_cast<const uint8_t*>(payload);
    received.assign(bytes, bytes + size);
    // Runs after the recording, so the copy holds what was sent. Repeating one byte makes each
    // 32-bit field 0x11111111 in either byte order.
    if (answer) std::memset(payload, 0x11, size);
    return 1;
  }
  static int32_t QUENRA3_CALL CopyText(int32_t, int32_t capacity, char* buffer) {
    // Adds no terminator, which leaves ending the string to the wrapper.
    std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(capacity)));
    return 0;
  }
  static HostCallbacks Table() {
    HostCallbacks table{};
    table.QueryProperty = &QueryProperty;
    table.GetCacheFolder = &CopyText;
    table.GetCacheBaseName = &CopyText;
    return table;
  }
};

TEST(HostCalls, PayloadsAreZeroedBeforeEveryQuery) {
  const HostCallbacks host = RecordingHost::Table();
  RecordingHost::answer = false;

  // The callback reports success but leaves the payload alone, so a result of 0 comes from the
  // zeroing done before the call.
  EXPECT_EQ(QueryFlags(&host, 1), 0);
  EXPECT_EQ(RecordingHost::last_id, QUENRA3_PROPERTY_FLAGS);
  EXPECT_EQ(RecordingHost::received, std::vector<uint8_t>(4, 0));

  EXPECT_EQ(QueryF0Estimator(&host, 1), 0);
  EXPECT_EQ(RecordingHost::last_id, QUENRA3_PROPERTY_F0_ESTIMATOR);
  EXPECT_EQ(RecordingHost::received, std::vector<uint8_t>(4, 0));

  const QnNoteRange range = QueryNoteRange(&host, 1);
  EXPECT_EQ(RecordingHost::last_id, QUENRA3_PROPERTY_NOTE_RANGE);
  EXPECT_EQ(RecordingHost::received, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(range.lowest_note, 0);
  EXPECT_EQ(range.note_span, 0);

  // FramePitch: pitch zeroed, frame written by the engine.
  EXPECT_EQ(QueryFramePitch(&host, 1, 0x01020304), 0);
  EXPECT_EQ(RecordingHost::last_id, QUENRA3_PROPERTY_FRAME_PITCH);
  QnFramePitch sent;
  std::memcpy(&sent, RecordingHost::received.data(), sizeof(sent));
  EXPECT_EQ(sent.frame, 0x01020304);
  EXPECT_EQ(sent.pitch, 0);
}

TEST(HostCalls, AnswersAreReturned) {
  const HostCallbacks host = RecordingHost::Table();
  RecordingHost::answer = true;
  EXPECT_EQ(QueryFlags(&host, 1), 0x11111111);
  EXPECT_EQ(QueryNoteRange(&host, 1).note_span, 0x11111111);
  EXPECT_EQ(QueryFramePitch(&host, 1, 5), 0x11111111);
  // The flag is static and would otherwise carry over into later tests.
  RecordingHost::answer = false;
}

TEST(HostCalls, NullTableOrSlotsAnswerNothing) {
  const HostCallbacks empty{};
  for (const HostCallbacks* host : {static_cast<const HostCallbacks*>(nullptr), &empty}) {
    EXPECT_EQ(HostFrameCount(host, 3), 0);
    EXPECT_EQ(QueryFlags(host, 3), 0);
    EXPECT_EQ(QueryFramePitch(host, 3, 10), 0);
    EXPECT_EQ(HostOutputToSource(host, 3, 123.5), 123.5);
    EXPECT_EQ(HostSourceToOutput(host, 3, 77.0), 77.0);
    FrameEdit edit;
    // Filled with a nonzero pattern so that the zeros checked below must have been written by the
    // call.
    std::memset(&edit, 0x5A, sizeof(edit));
    HostFrameEdit(host, 3, 0, edit);
    EXPECT_EQ(edit.gain, 0.0);
    EXPECT_EQ(edit.target_pitch, 0);
    char buffer[kHostStringCapacity];
    std::memset(buffer, 'z', sizeof(buffer));
    HostCacheFolder(host, 3, buffer);
    EXPECT_STREQ(buffer, "");
  }
}

TEST(HostCalls, StringsAreBoundedEvenWhenUnterminated) {
  const HostCallbacks host = RecordingHost::Table();
  RecordingHost::text.assign(kHostStringCapacity, 'q');  // no NUL anywhere
  // The 8 spare bytes show a write beyond the capacity.
  char buffer[kHostStringCapacity + 8];
  std::memset(buffer, 'z', sizeof(buffer));
  HostCacheFolder(&host, 1, buffer);
  EXPECT_EQ(std::strlen(buffer), size_t{kHostStringCapacity - 1});
  EXPECT_EQ(buffer[kHostStringCapacity], 'z');  // nothing written past the capacity

  // The host copies these 4 bytes over a buffer still full of 'q', so a zero at index 4 shows that
  // it was cleared first.
  RecordingHost::text = {'a', 'b', '\0', 'c'};
  HostCacheBaseName(&host, 1, buffer);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(buffer[4], '\0');  // the rest of the buffer starts zeroed
}

}  // namespace
}  // namespace quenra3

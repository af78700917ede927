// The exported boundary of the loaded engine library: its five entry points resolved by name,
// and the results every export gives for arguments a careless host may pass.
#include <gtest/gtest.h>

#include <vector>

#include "e2e/cache_set_fixture.h"
#include "e2e/engine_library_path.h"
#include "engine_loader.h"
#include "host_item.h"
#include "support/test_wave.h"

namespace quenra3::testing {
namespace {

using quenra_host::EngineLibrary;
using quenra_host::HostItem;

// Loads the engine library once per test suite rather than once per test. BoundaryWithHandle
// inherits the static hooks and forms its own suite, so the library is loaded afresh for it after
// the first suite's teardown has reset the shared pointer.
class Boundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new EngineLibrary(EngineLibraryPath()); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no export is called on a library
  // that did not load.
  void SetUp() override { ASSERT_TRUE(library_->ok()) << library_->error(); }

  static EngineLibrary* library_;
};

EngineLibrary* Boundary::library_ = nullptr;

TEST_F(Boundary, InitializeReturnsZeroForEverySize) {
  for (int32_t size : {8, 4, 1, 0, -1, -8, 1000}) {
    const EngineSettings settings{size, 42};
    EXPECT_EQ(library_->Initialize(&settings), 0) << size;
  }
  EXPECT_EQ(library_->Initialize(nullptr), 0);
}

TEST_F(Boundary, NullArgumentsGiveNullOrZero) {
  EXPECT_EQ(library_->CloseWaveFile(nullptr), 0);
  EXPECT_EQ(library_->OpenWaveFile(nullptr, HostItem::Callbacks(), 1), nullptr);
  // Nonzero start values make a stray write visible: a zeroed first sample would fail the check
  // below.
  double out[4] = {1, 2, 3, 4};
  EXPECT_EQ(library_->Synthesize(nullptr, HostItem::Callbacks(), 1, 0, 2, out), 0);
  EXPECT_EQ(out[0], 1.0);
  FrameParameters parameters{};
  EXPECT_EQ(library_->SynthesizeW(nullptr, HostItem::Callbacks(), 1, 0, &parameters), 0);
}

TEST_F(Boundary, OpeningWithoutAHostTableFailsCleanly) {
  TempFolder folder;
  const std::string source = WriteDummySource(folder, "x.bin", "no wave here");
  EXPECT_EQ(library_->OpenWaveFile(source.c_str(), nullptr, 1), nullptr);
}

// Adds an open handle, so that the bad argument under test is the only thing wrong with a call.
class BoundaryWithHandle : public Boundary {
 protected:
  void SetUp() override {
    Boundary::SetUp();
    item_.cache_folder = folder_.WithSeparator();
    item_.cache_base_name = "b";
    item_.SetNeutralFrames(100);
    const std::string source = WriteDummySource(folder_, "b.bin", "boundary source");
    // The file name depends on the CRC-32 of the source's bytes, so the source is written first.
    // It holds text, not audio, so the cache set must exist before OpenWaveFile runs.
    WriteCacheSet(CacheStem(item_.cache_folder, "b", ReferenceCrc32(ReadBytes(source))), CacheState{5.0, 16000, 100, 16});
    handle_ = library_->OpenWaveFile(source.c_str(), HostItem::Callbacks(), item_.id());
    ASSERT_NE(handle_, nullptr);
  }
  // Runs even when SetUp fails; handle_ is then still null, for which CloseWaveFile also returns
  // 0.
  void TearDown() override { EXPECT_EQ(library_->CloseWaveFile(handle_), 0); }

  TempFolder folder_;
  HostItem item_;
  EngineHandle* handle_ = nullptr;
};

TEST_F(BoundaryWithHandle, NegativePositionWritesNothing) {
  // Two channels of 64 samples, 128 doubles, all preset to 7.0 so that the whole buffer can be
  // compared afterwards.
  std::vector<double> out(2 * 64, 7.0);
  EXPECT_EQ(library_->Synthesize(handle_, HostItem::Callbacks(), item_.id(), -1, 64, out.data()), 0);
  EXPECT_EQ(out, std::vector<double>(2 * 64, 7.0));
  FrameParameters parameters{};
  parameters.f0 = -3.0;
  EXPECT_EQ(library_->SynthesizeW(handle_, HostItem::Callbacks(), item_.id(), -1, &parameters), 0);
  EXPECT_EQ(parameters.f0, -3.0);
}

TEST_F(BoundaryWithHandle, NullOutputsAreIgnored) {
  EXPECT_EQ(library_->Synthesize(handle_, HostItem::Callbacks(), item_.id(), 0, 64, nullptr), 0);
  EXPECT_EQ(library_->SynthesizeW(handle_, HostItem::Callbacks(), item_.id(), 0, nullptr), 0);
}

}  // namespace
}  // namespace quenra3::testing

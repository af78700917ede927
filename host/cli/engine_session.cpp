#include "engine_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "audio_file.h"
#include "byte_order.h"
#include "cli_error.h"
#include "file_util.h"
#include "pitch_tracker.h"
#include "progress.h"

namespace quenra_cli {

namespace {

// Frames whose RMS level is below this are still not silent for the engine: a level of 0
// would make it render the frame with zero gain, so only an explicit edit may do that.
constexpr double kLevelFloor = 1e-9;
// The engine writes its cache paths into 260-byte fields.
constexpr size_t kEnginePathCapacity = 260;
constexpr int32_t kRenderBlock = 8192;  // a multiple of the engine's 64-sample blocks

std::string HexFingerprint(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// Extends an FNV-1a hash with the low `bytes` bytes of v, least significant first.
uint64_t HashLittleEndian(uint64_t v, int bytes, uint64_t h) {
  unsigned char b[8];
  for (int k = 0; k < bytes; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
  return Fnv1a64(b, static_cast<size_t>(bytes), h);
}

// Eight hex digits of a 64-bit FNV-1a hash, folded to 32 bits.
std::string FoldedHash(uint64_t h) { return HexFingerprint(static_cast<uint32_t>(h ^ (h >> 32))); }

// Names the host pitch read from an F0 file: the hash of the track handed to the engine.
std::string TrackHash(const std::vector<int32_t>& cents) {
  uint64_t h = kFnvBasis;
  for (int32_t c : cents) h = HashLittleEndian(static_cast<uint32_t>(c), 4, h);
  return FoldedHash(h);
}

// Names the tracker's analysis by what decides its track besides the recording (whose bytes
// the engine's fingerprint suffix names): the tracker's revision and the F0 range it searches,
// as a 32-bit revision and the two doubles' bits, little-endian. Nothing is tracked to name it.
std::string TrackerHash(const quenra_pitch::TrackerSettings& settings) {
  uint64_t h = HashLittleEndian(static_cast<uint32_t>(quenra_pitch::kPitchTrackerRevision), 4, kFnvBasis);
  for (double hz : {settings.f0_floor_hz, settings.f0_ceiling_hz}) {
    uint64_t bits = 0;
    std::memcpy(&bits, &hz, sizeof(bits));
    h = HashLittleEndian(bits, 8, h);
  }
  return FoldedHash(h);
}

// True for an input that can be read once only: "-", or a pipe such as the /dev/fd/63 of a
// shell's <(...).
bool IsStream(const std::string& input) {
  if (input == "-") return true;
#if defined(_WIN32)
  return false;
#else
  struct stat st;
  return stat(input.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

// Reads all of standard input (or the pipe named), in blocks, into a file in folder named by
// the content's hash (the same bytes find the same file, and with it their cache); returns its
// path.
std::string SaveStream(const std::string& input, const std::string& folder) {
  const bool standard = input == "-";
  const std::string shown = standard ? "standard input" : input;
#if defined(_WIN32)
  if (standard) _setmode(_fileno(stdin), _O_BINARY);
#endif
  const int fd = standard ? STDIN_FILENO : open(input.c_str(), O_RDONLY);
  if (fd < 0) throw CliError("cannot read input " + input + ": " + std::strerror(errno));
  std::string bytes;
  try {
    ReadAll(fd, shown, [&bytes](const char* data, size_t n) { bytes.append(data, n); });
  } catch (...) {
    if (!standard) close(fd);
    throw;
  }
  if (!standard) close(fd);
  if (bytes.empty()) throw CliError(shown + " is empty");
  const uint64_t h = Fnv1a64(bytes.data(), bytes.size());
  char name[40];
  std::snprintf(name, sizeof(name), "stdin-%016llx.qin", static_cast<unsigned long long>(h));
  const std::string path = folder + name;
  if (!FileExists(path)) {
    TempFile temp(DirectoryOf(path), ".quenra-in-");
    WriteAll(temp.fd(), bytes.data(), bytes.size(), path);
    temp.CommitTo(path);
  }
  return path;
}


// The engine's "_st" record: the frame period (a double), then the sample rate, the frame
// count and the FFT size (32-bit integers), little-endian; the "_f0" file holds one
// little-endian double per frame.
constexpr size_t kStateRecordBytes = 20;
constexpr double kStoredFramePeriodMs = 5.0;
constexpr int32_t kLargestStoredRate = 1536000;
constexpr int32_t kSmallestStoredFftSize = 16;
constexpr int32_t kLargestStoredFftSize = 65536;
// From this rate up, PositionOfFrame(i), the last sample at or before the middle of frame i,
// lies less than one sample (200 / rate <= 0.2 frames) before that middle, so the engine's
// frame of the position, trunc((position + 1e-4) * 200 / rate) with its few roundings, is i.
constexpr int32_t kLowestDirectTrackRate = 1000;

// Up to `bytes` bytes from the start of the file at path (fewer when it is shorter); false
// when it cannot be opened or read.
bool ReadLeadingBytes(const std::string& path, size_t bytes, std::vector<unsigned char>& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out.resize(bytes);
  const size_t read = bytes == 0 ? 0 : std::fread(out.data(), 1, bytes, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  out.resize(read);
  return !failed;
}

// The track SynthesizeW gives with neutral records and the identity map, read from the "_st"
// and "_f0" files (files as CacheFiles lists them) when they describe the recording as the item
// does: a state the engine accepts, with the item's rate (kLowestDirectTrackRate or more) and
// frame count, and a complete F0 track. Then the engine's frame at PositionOfFrame(i) is frame
// i, a neutral pitch record leaves its F0 as stored (scaled by 2^0 = 1) and SynthesizeW reports
// the stored FFT size; values that are not finite and positive are unvoiced, as
// ReadTrackThroughEngine makes them.
std::optional<FrameTrack> ReadStoredTrack(const std::vector<std::string>& files, int32_t sample_rate,
                                          int32_t frame_count) {
  const std::string& f0_file = files[0];
  const std::string& state_file = files[3];
  std::vector<unsigned char> state;
  // One byte more than the record: the engine takes only a file of exactly its length.
  if (!ReadLeadingBytes(state_file, kStateRecordBytes + 1, state) || state.size() != kStateRecordBytes) {
    return std::nullopt;
  }
  const uint64_t period_bits = Le64(state.data());
  double period = 0.0;
  std::memcpy(&period, &period_bits, sizeof(period));
  const auto rate = static_cast<int32_t>(Le32(state.data() + 8));
  const auto frames = static_cast<int32_t>(Le32(state.data() + 12));
  const auto fft_size = static_cast<int32_t>(Le32(state.data() + 16));
  const bool accepted = period == kStoredFramePeriodMs && rate > 0 && rate <= kLargestStoredRate && frames >= 0 &&
                        fft_size >= kSmallestStoredFftSize && fft_size <= kLargestStoredFftSize &&
                        (fft_size & (fft_size - 1)) == 0;
  if (!accepted || rate != sample_rate || rate < kLowestDirectTrackRate || frames != frame_count) return std::nullopt;
  std::vector<unsigned char> values;
  const size_t track_bytes = static_cast<size_t>(frames) * 8;
  if (!ReadLeadingBytes(f0_file, track_bytes, values) || values.size() != track_bytes) return std::nullopt;
  FrameTrack track;
  track.f0.assign(static_cast<size_t>(frames), 0.0);
  for (size_t i = 0; i < track.f0.size(); ++i) {
    const uint64_t bits = Le64(values.data() + 8 * i);
    double f0 = 0.0;
    std::memcpy(&f0, &bits, sizeof(f0));
    track.f0[i] = std::isfinite(f0) && f0 > 0.0 ? f0 : 0.0;
  }
  if (frames > 0) track.fft_size = fft_size;
  return track;
}

}  // namespace

int32_t EstimatorProperty(F0Source source) { return source == F0Source::kLowPass ? QUENRA3_ESTIMATOR_LOW_PASS : 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::vector<int32_t> ParseF0Csv(const std::string& text, const std::string& origin, int32_t frame_count) {
  struct Row {
    double time, hz;
  };
  std::vector<Row> rows;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const std::string where = origin + ":" + std::to_string(number);
    if (rows.empty() && number == 1 && line.find_first_of("0123456789") != 0 && line.rfind("time", 0) == 0) {
      continue;  // the header
    }
    double v[3];
    size_t start = 0;
    for (int k = 0; k < 3; ++k) {
      const size_t comma = k < 2 ? line.find(',', start) : std::string::npos;
      if (k < 2 && comma == std::string::npos) throw CliError(where + ": expected \"time,f0_hz,voiced\"");
      const std::string field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      char* end = nullptr;
      errno = 0;
      v[k] = std::strtod(field.c_str(), &end);
      if (field.empty() || errno != 0 || end == field.c_str() || *end != '\0' || !std::isfinite(v[k])) {
        throw CliError(where + ": expected three numbers \"time,f0_hz,voiced\", got '" + line + "'");
      }
      if (v[k] < 0.0) throw CliError(where + ": negative value in '" + line + "'");
      start = comma + 1;
    }
    if (v[2] != 0.0 && v[2] != 1.0) throw CliError(where + ": voiced must be 0 or 1");
    if (!rows.empty() && v[0] <= rows.back().time) throw CliError(where + ": the time does not increase");
    if (v[2] == 1.0 && !(v[1] >= 10.0 && v[1] <= 20000.0)) {
      throw CliError(where + ": a voiced F0 must lie from 10 to 20000 Hz");
    }
    rows.push_back({v[0], v[2] == 1.0 ? v[1] : 0.0});
  }
  if (rows.empty()) throw CliError(origin + ": no rows of \"time,f0_hz,voiced\"");
  std::vector<int32_t> cents(static_cast<size_t>(std::max(frame_count, 0)), 0);
  size_t next = 0;  // the first row after the frame's time
  for (int32_t i = 0; i < frame_count; ++i) {
    const double t = FrameTime(i);
    while (next < rows.size() && rows[next].time <= t) ++next;
    size_t nearest = next;
    if (next == rows.size() || (next > 0 && t - rows[next - 1].time <= rows[next].time - t)) nearest = next - 1;
    if (std::fabs(rows[nearest].time - t) > 1.0 / kFramesPerSecond + 1e-9 && nearest + 1 == rows.size()) continue;
    cents[static_cast<size_t>(i)] = quenra_pitch::PitchCentsForHz(rows[nearest].hz);
  }
  return cents;
}

std::vector<int32_t> ReadF0File(const std::string& path, int32_t frame_count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("--f0-file: cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseF0Csv(text.str(), path, frame_count);
}

std::string ChooseEngineLibrary(const std::string& option) {
  if (!option.empty()) return option;
  const char* env = std::getenv("QUENRA3_ENGINE");
  if (env != nullptr && env[0] != '\0') return env;
  return quenra_host::DefaultEngineLibraryPath();
}

EngineSession::EngineSession(const std::string& input, const AnalysisOptions& options) : quiet_(options.quiet) {
  const bool from_stdin = IsStream(input);
  if (from_stdin) {
    PrepareCacheFolder(options.cache_dir, true);
    input_path_ = SaveStream(input, cache_folder_);
    typed_input_ = input_path_;
  } else {
    input_path_ = CanonicalPath(input);
    typed_input_ = input;
  }
  const AudioData audio = ReadAudio(input_path_);
  sample_rate_ = audio.sample_rate;
  sample_count_ = audio.frames;
  input_channels_ = audio.channels;
  input_format_ = audio.format;
  const std::string shown = input == "-" ? std::string("standard input") : from_stdin ? input : input_path_;
  if (audio.frames == 0) throw CliError(shown + " has no samples (a header without audio)");
  if (audio.declared_frames > audio.frames && !options.quiet) {
    std::fprintf(stderr, "quenra: warning: %s is truncated: its header promises %lld samples, it holds %lld\n",
                 shown.c_str(), static_cast<long long>(audio.declared_frames), static_cast<long long>(audio.frames));
  }

  item_.SetNeutralFrames(quenra_host::FramesForSamples(sample_count_, sample_rate_));
  levels_ = FrameLevels(audio.mono, sample_rate_, item_.frame_count, kLevelFloor);
  for (int32_t i = 0; i < item_.frame_count; ++i) {
    item_.edits[static_cast<size_t>(i)].source_level = levels_[static_cast<size_t>(i)];
    item_.edits[static_cast<size_t>(i)].target_level = levels_[static_cast<size_t>(i)];
  }
  if (options.check_edits) options.check_edits(SourceFrames{levels_, {}});

  base_name_ = StemOf(input_path_);
  // Analyses from other F0 sources or ranges are different analyses of the same bytes: each
  // gets its own base name. An F0 file is named by a hash of its track, the tracker by its
  // revision and range (it runs only when the engine analyses).
  SetHostPitch(options, audio.mono);
  if (options.f0_source == F0Source::kLowPass) {
    base_name_ += "-lowpass";
  } else if (options.f0_source == F0Source::kBandPass && options.has_f0_range) {
    base_name_ += "-notes" + std::to_string(options.note_range.lowest_note) + "+" +
                  std::to_string(options.note_range.note_span);
  } else if (options.f0_source == F0Source::kTracker) {
    base_name_ += "-tracker-" + TrackerHash(tracker_settings_);
  } else if (options.f0_source == F0Source::kFile) {
    base_name_ += "-f0file-" + TrackHash(host_pitch_);
  }
  // Again for standard input, now that the base name is known: the engine's path fields must
  // hold folder and name together.
  PrepareCacheFolder(options.cache_dir, from_stdin);

  if (IsEngineReadableWav(input_path_)) {
    engine_input_ = input_path_;
  } else {
    // The engine reads plain WAV only. The conversion is named by the input's content, so the
    // same input finds the same bytes again, and with them its cache files; its extension is
    // not .wav, so that a loop over *.wav does not pick it up.
    engine_input_ = cache_folder_ + StemOf(input_path_) + "." + ContentHashOfFile(input_path_) + ".qwav";
    if (!FileExists(engine_input_)) {
      TempFile temp(DirectoryOf(engine_input_), ".quenra-wav-");
      WritePlainWav(temp.fd(), audio.mono, audio.sample_rate, engine_input_);
      temp.CommitTo(engine_input_);
    }
  }

  item_.estimator = EstimatorProperty(options.f0_source);
  item_.flags = analysis_flags_;
  if (options.has_f0_range) {
    item_.lowest_note = options.note_range.lowest_note;
    item_.note_span = options.note_range.note_span;
  }
  item_.cache_folder = cache_folder_;
  item_.cache_base_name = base_name_;
  Open(options);
  tracker_input_ = {};  // audio ends here; the handle is open and asks no more
}

void EngineSession::SetHostPitch(const AnalysisOptions& options, const std::vector<float>& mono) {
  if (options.f0_source == F0Source::kTracker) {
    tracker_settings_.f0_floor_hz = options.f0_low_hz;
    tracker_settings_.f0_ceiling_hz = options.f0_high_hz;
    tracker_input_ = mono;
  } else if (options.f0_source == F0Source::kFile) {
    // The engine asks for up to one frame beyond the item's count at the end of a segment.
    host_pitch_ = ReadF0File(options.f0_file, item_.frame_count + 1);
  } else {
    return;
  }
  analysis_flags_ = QUENRA3_FLAG_HOST_PITCH;
  // Answered from inside the engine: nothing may be thrown. Open tracks before an analysis it
  // foresees; a track still missing here (a cache file removed meanwhile) is made now.
  item_.frame_pitch = [this](int32_t frame) {
    if (!tracker_input_.empty() && !tracked_) {
      try {
        TrackHostPitch();
      } catch (...) {
        tracker_input_ = {};  // unvoiced answers, as for a track that cannot be made
      }
    }
    return frame >= 0 && static_cast<size_t>(frame) < host_pitch_.size() ? host_pitch_[static_cast<size_t>(frame)] : 0;
  };
}

void EngineSession::TrackHostPitch() {
  const std::vector<double> samples(tracker_input_.begin(), tracker_input_.end());
  quenra_pitch::PitchTrack track;
  try {
    track = quenra_pitch::TrackPitch(samples, sample_rate_, tracker_settings_, item_.frame_count + 1);
  } catch (const std::invalid_argument& e) {
    throw CliError("the pitch tracker cannot take this recording (" + std::string(e.what()) +
                   "); choose --estimator bandpass or lowpass");
  }
  host_pitch_.resize(track.f0_hz.size());
  for (size_t i = 0; i < track.f0_hz.size(); ++i) host_pitch_[i] = quenra_pitch::PitchCentsForHz(track.f0_hz[i]);
  tracked_ = true;
}

EngineSession::~EngineSession() {
  if (handle_ != nullptr && library_ && library_->CloseWaveFile != nullptr) library_->CloseWaveFile(handle_);
}

void EngineSession::PrepareCacheFolder(const std::string& requested, bool from_stdin) {
  std::string folder;
  if (from_stdin && requested.empty()) {
    // Standard input has no folder of its own: its copy and cache go to the per-user folder.
    const std::string user = UserCacheDirectory();
    if (user.empty() || !MakeDirectories(user) || !IsWritableDirectory(user)) {
      throw CliError("no folder for the analysis of standard input; choose one with --cache DIR");
    }
    folder = CanonicalPath(user);
  } else if (!requested.empty()) {
    if (!MakeDirectories(requested) || !IsWritableDirectory(requested)) {
      throw CliError("cache folder " + requested + " cannot be written");
    }
    folder = CanonicalPath(requested);
  } else {
    folder = DirectoryOf(input_path_);
    if (!IsWritableDirectory(folder)) {
      const std::string fallback = UserCacheDirectory();
      if (fallback.empty() || !MakeDirectories(fallback) || !IsWritableDirectory(fallback)) {
        throw CliError("cache folder " + folder + " cannot be written; choose one with --cache DIR");
      }
      if (!quiet_) {
        std::fprintf(stderr, "quenra: note: %s is not writable; keeping the analysis in %s\n", folder.c_str(),
                     fallback.c_str());
      }
      folder = CanonicalPath(fallback);
    }
  }
  if (folder.empty() || std::strchr(kPathSeparators, folder.back()) == nullptr) folder += kPathSeparator;
  cache_folder_ = folder;
  // folder + base + "_xxxxxxxx_f0.qnra" and the terminating NUL must fit the engine's fields.
  if (cache_folder_.size() + base_name_.size() + 17 + 1 > kEnginePathCapacity) {
    // A name too long for any folder can only be renamed.
    const bool name_fits = base_name_.size() + 17 + 2 <= kEnginePathCapacity;
    throw CliError("cache path " + cache_folder_ + base_name_ + "_..." + " is longer than the engine's " +
                   std::to_string(kEnginePathCapacity - 1) + " characters; " +
                   (name_fits ? "choose a shorter --cache DIR" : "give the recording a shorter name"));
  }
}

std::vector<std::string> EngineSession::CacheFiles() const {
  const std::string stem = cache_folder_ + base_name_ + "_" + HexFingerprint(fingerprint_) + "_";
  return {stem + "f0.qnra", stem + "sp.qnra", stem + "ap.qnra", stem + "st.qnra"};
}

int64_t EngineSession::CacheBytes() const {
  int64_t total = 0;
  for (const auto& file : CacheFiles()) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

void EngineSession::LoadEngine(const AnalysisOptions& options) {
  const std::string library_path = ChooseEngineLibrary(options.engine_path);
  library_.reset();
  library_ = std::make_unique<quenra_host::EngineLibrary>(library_path);
  if (!library_->ok()) {
    throw CliError(library_->error() + " (choose the library with --engine PATH or QUENRA3_ENGINE)");
  }
  EngineSettings settings{static_cast<int32_t>(sizeof(EngineSettings)), 0};
  library_->Initialize(&settings);
}

EngineHandle* EngineSession::OpenHandle(bool show_progress, const std::function<void(int32_t)>& report) {
  ProgressBar bar(show_progress, "analysing " + FileNameOf(input_path_));
  item_.on_progress = [&bar, &report](int32_t percent) {
    bar.Update(percent);
    if (report) report(percent);
  };
  EngineHandle* handle = library_->OpenWaveFile(engine_input_.c_str(), quenra_host::HostItem::Callbacks(), item_.id());
  item_.on_progress = nullptr;
  bar.Finish();
  return handle;
}

// The engine's noise generator is process-wide and left elsewhere by an analysis, so a render
// in the process that analysed would differ from every later one. The analysis therefore runs
// apart: in a child process that writes the cache files and ends (POSIX), or in this process
// with the library loaded afresh afterwards (Windows, where unloading a DLL runs its
// initialisation again on the next load).
void EngineSession::AnalyseApart(const AnalysisOptions& options) {
  const bool show = !options.quiet && options.bars && (options.force_progress || StderrIsTerminal());
  const std::string rejected = RejectedMessage();
  // The engine writes the cache files under their final names as it goes: until the analysis
  // has finished they are removed on every failure and signal.
  PendingFiles partial(CacheFiles());
#if defined(_WIN32)
  EngineHandle* handle = OpenHandle(show, options.on_progress);
  if (handle == nullptr) throw CliError(rejected);
  library_->CloseWaveFile(handle);
  LoadEngine(options);
#else
  // The child's progress reports reach options.on_progress through a pipe, one byte each.
  int relay[2] = {-1, -1};
  if (options.on_progress && pipe(relay) != 0) relay[0] = relay[1] = -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = StartChild();
  if (child < 0) {
    if (relay[0] >= 0) close(relay[0]), close(relay[1]);
    throw CliError(std::string("cannot start the analysis: ") + std::strerror(errno));
  }
  if (child == 0) {
    if (relay[0] >= 0) close(relay[0]);
    EngineHandle* handle = OpenHandle(show, [&relay](int32_t percent) {
      const auto byte = static_cast<unsigned char>(std::clamp(percent, 0, 100));
      if (relay[1] >= 0 && write(relay[1], &byte, 1) != 1) relay[1] = -1;
    });
    if (handle != nullptr) library_->CloseWaveFile(handle);
    std::fflush(stderr);
    _exit(handle != nullptr ? 0 : 3);
  }
  if (relay[0] >= 0) {
    close(relay[1]);
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = read(relay[0], &byte, 1);
      if (n == 1) options.on_progress(byte);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(relay[0]);
  }
  int status = 0;
  if (WaitForChild(child, &status) < 0) {
    throw CliError(std::string("the analysis was lost: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) throw CliError(rejected);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw CliError("the analysis of " + input_path_ + " stopped" +
                   (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : std::string()));
  }
#endif
  partial.Keep();
}

void EngineSession::Open(const AnalysisOptions& options) {
  LoadEngine(options);
  fingerprint_ = Crc32OfFile(engine_input_);
  analysed_ = false;
  for (const auto& file : CacheFiles()) {
    if (!FileExists(file)) analysed_ = true;
  }
  if (analysed_) {
    // The engine asks FramePitch only while it analyses: the tracker runs for that alone, here
    // (before the child on POSIX starts) so that its errors reach the user.
    if (!tracker_input_.empty() && !tracked_) TrackHostPitch();
    AnalyseApart(options);
    if (!options.quiet) {
      // A command to paste: the input as it was typed (standard input as its saved copy).
      std::string clean = "quenra cache " + ShellWord(typed_input_);
      if (cache_folder_ != DirectoryOf(input_path_) + kPathSeparator) clean += " --cache " + ShellWord(cache_folder_);
      std::fprintf(stderr, "quenra: note: the analysis of %s takes %s in %s; remove it with: %s --clean\n",
                   FileNameOf(input_path_).c_str(), ByteSize(CacheBytes()).c_str(), cache_folder_.c_str(),
                   clean.c_str());
    }
  }
  handle_ = OpenHandle(false);
  if (handle_ == nullptr) {
    throw CliError(RejectedMessage());
  }
}

std::string EngineSession::RejectedMessage() const {
  return "the engine cannot analyse " + input_path_ + " (it rejected the recording at " +
         std::to_string(sample_rate_) + " Hz: a rate or format it does not read)";
}

int32_t EngineSession::PositionOfFrame(int32_t frame) const {
  return static_cast<int32_t>(std::floor((frame + 0.5) * sample_rate_ / kFramesPerSecond));
}

FrameParameters EngineSession::FrameAt(int32_t output_position) {
  FrameParameters p;
  std::memset(&p, 0, sizeof(p));
  library_->SynthesizeW(handle_, quenra_host::HostItem::Callbacks(), item_.id(), output_position, &p);
  return p;
}

FrameTrack EngineSession::ReadTrack() {
  if (std::optional<FrameTrack> stored = ReadStoredTrack(CacheFiles(), sample_rate_, item_.frame_count)) {
    return std::move(*stored);
  }
  return ReadTrackThroughEngine();
}

FrameTrack EngineSession::ReadTrackThroughEngine() {
  const auto saved_edits = item_.edits;
  const auto saved_forward = item_.output_to_source;
  const auto saved_backward = item_.source_to_output;
  for (size_t i = 0; i < item_.edits.size(); ++i) {
    FrameEdit neutral = quenra_host::NeutralFrameEdit();
    neutral.source_level = levels_[i];
    neutral.target_level = levels_[i];
    item_.edits[i] = neutral;
  }
  item_.output_to_source = nullptr;
  item_.source_to_output = nullptr;
  FrameTrack track;
  track.f0.assign(static_cast<size_t>(item_.frame_count), 0.0);
  for (int32_t i = 0; i < item_.frame_count; ++i) {
    const FrameParameters p = FrameAt(PositionOfFrame(i));
    track.f0[static_cast<size_t>(i)] = std::isfinite(p.f0) && p.f0 > 0.0 ? p.f0 : 0.0;
    if (p.fft_size > 0) track.fft_size = p.fft_size;
  }
  item_.edits = saved_edits;
  item_.output_to_source = saved_forward;
  item_.source_to_output = saved_backward;
  return track;
}

SourceFrames EngineSession::SourceFramesFromTrack(const FrameTrack& track) const {
  SourceFrames frames;
  frames.level = levels_;
  frames.pitch.resize(track.f0.size());
  for (size_t i = 0; i < track.f0.size(); ++i) frames.pitch[i] = HzToAbsoluteCents(track.f0[i]);
  return frames;
}

void EngineSession::ApplyPlan(const EditPlan& plan, double stretch) {
  item_.edits = plan.edits;
  item_.flags = plan.flags | analysis_flags_;
  if (stretch == 1.0) {
    item_.output_to_source = nullptr;
    item_.source_to_output = nullptr;
  } else {
    item_.output_to_source = [stretch](double o) { return o / stretch; };
    item_.source_to_output = [stretch](double s) { return s * stretch; };
  }
  output_length_ = static_cast<int64_t>(std::llround(static_cast<double>(sample_count_) * stretch));
  rendered_ = 0;
  render_end_ = output_length_;
  if (output_length_ > INT32_MAX) throw CliError("the output would be longer than the engine's 2^31 samples");
}

void EngineSession::SetRenderRange(int64_t first, int64_t last) {
  rendered_ = std::clamp<int64_t>(first, 0, output_length_);
  render_end_ = std::clamp<int64_t>(last, rendered_, output_length_);
}

int64_t EngineSession::RenderNext(double* buffer, int64_t max_frames) {
  const int32_t count = static_cast<int32_t>(std::min<int64_t>({max_frames, kRenderBlock, render_end_ - rendered_}));
  if (count <= 0) return 0;
  std::fill(buffer, buffer + 2 * static_cast<size_t>(count), 0.0);
  library_->Synthesize(handle_, quenra_host::HostItem::Callbacks(), item_.id(), static_cast<int32_t>(rendered_), count,
                       buffer);
  rendered_ += count;
  return count;
}

}  // namespace quenra_cli

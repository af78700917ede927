/*
 * Answers the editor page's HTTP requests about one recording on the loopback address. The
 * constructor registers the routes, Bind picks the port, and Serve starts the analysis thread and
 * then blocks while the library calls the handlers. The analysis publishes the editor under
 * State's mutex; handlers that need it take that mutex, fetch it through Ready and check their
 * parameters before they use it. Refusals are thrown as HttpError and become JSON answers in
 * Guarded. Bind must come before Serve, since both the listening socket and the Host check depend
 * on its port.
 */
#include "edit_server.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli_error.h"
#include "file_util.h"
#include "folder_path.h"
#include "recording_editor.h"
#include "web_assets.h"

namespace quenra_edit {

using nlohmann::json;
using quenra_cli::CliError;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kLargestBody = size_t{32} << 20;  // a whole 10-minute layer is about 1 MB
constexpr int32_t kLargestRender = 65536;           // samples per render request
constexpr int32_t kWidestPicture = 4096;            // columns of a tile or waveform
constexpr int32_t kTallestEnvelope = 1024;          // rows of a tile's envelope
constexpr int32_t kTallestAperiodicity = 256;
constexpr double kHighestCents = 15000.0;           // about 25 kHz
constexpr int32_t kTileColumnsPerLock = 16;

enum class Phase { kAnalysing, kReady, kFailed };

// A request the server refuses: the status and the message the page shows.
struct HttpError {
  int status;
  std::string message;
};

// With the charset named, the library sends JSON as it is: it compresses only the bare type,
// and compressing megabytes of a long recording's track costs seconds on the loopback.
constexpr const char* kJsonType = "application/json; charset=utf-8";

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

// The whole text must be digits with an optional minus: 12a, +5, an empty text and a number too
// large for 64 bits are all refused. Both bounds are inclusive, so a caller whose highest fits
// int32_t can narrow the result.
int64_t IntParam(const httplib::Request& req, const char* name, int64_t lowest, int64_t highest) {
  if (!req.has_param(name)) throw HttpError{400, std::string("missing parameter ") + name};
  const std::string text = req.get_param_value(name);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw HttpError{400, std::string(name) + " must be a whole number"};
  }
  if (value < lowest || value > highest) {
    throw HttpError{400, std::string(name) + " must lie in " + std::to_string(lowest) + " .. " + std::to_string(highest)};
  }
  return value;
}

double NumberParam(const httplib::Request& req, const char* name, double lowest, double highest) {
  if (!req.has_param(name)) throw HttpError{400, std::string("missing parameter ") + name};
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts inf and nan, hence the finite test, and reads an empty text as 0 with end at
  // its start, which only the empty test catches.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < lowest ||
      value > highest) {
    throw HttpError{400, std::string(name) + " must be a number in " + json(lowest).dump() + " .. " + json(highest).dump()};
  }
  return value;
}

json JsonBody(const httplib::Request& req) {
  // Parsing without exceptions gives a discarded value for malformed text, so the page gets a 400;
  // a parse exception would end up as a 500 in Guarded.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw HttpError{400, "the request body must be a JSON object"};
  return body;
}

std::string StringField(const json& body, const char* name, bool required) {
  if (!body.contains(name)) {
    if (required) throw HttpError{400, std::string("missing field ") + name};
    return "";
  }
  if (!body[name].is_string()) throw HttpError{400, std::string(name) + " must be a string"};
  return body[name].get<std::string>();
}

void SendFloats(httplib::Response& res, const std::vector<float>& values) {
  res.set_content(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float),
                  "application/octet-stream");
}

}  // namespace

// Shared by the library's request threads and the analysis thread. options and port are set before
// either runs and only read after that; the atomics can be touched without the lock.
struct EditServer::State {
  EditServerOptions options;
  httplib::Server http;
  int port = 0;
  std::atomic<int> progress{0};
  std::atomic<Phase> phase{Phase::kAnalysing};
  std::thread analysis;
  std::atomic<int> renders_waiting{0};  // playback goes before pictures

  std::mutex mutex;  // guards everything below, and the engine behind the editor
  std::unique_ptr<RecordingEditor> editor;
  std::string failure;

  // The editor, once the analysis is done; the lock must be held.
  RecordingEditor& Ready() {
    // Throws at once in place of waiting, with 503 for a failure that is final and 409 for a state
    // that passes.
    if (phase == Phase::kFailed) throw HttpError{503, "the recording could not be opened: " + failure};
    if (!editor) throw HttpError{409, "the recording is still being analysed"};
    return *editor;
  }

  void Analyse();
  void Route();
  bool AddressedToUs(const httplib::Request& req) const;
  json Status();
};

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Runs a handler and turns every failure into a JSON answer: refusals into their status, a
// user's mistake the host reports (a bad edit file, a path it cannot write) into 400, and
// anything else into 500, so no request ends the server.
httplib::Server::Handler Guarded(Handler handler) {
  // The handler's locks are released as the exception leaves it, so the error answer is built
  // without them. bad_alloc must be caught before std::exception, its base, to get its own status;
  // HttpError has no base and needs its own clause.
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    try {
      handler(req, res);
    } catch (const HttpError& e) {
      SendJson(res, e.status, {{"error", e.message}});
    } catch (const CliError& e) {
      SendJson(res, 400, {{"error", e.what()}});
    } catch (const std::bad_alloc&) {
      SendJson(res, 503, {{"error", "out of memory"}});
    } catch (const std::exception& e) {
      SendJson(res, 500, {{"error", e.what()}});
    }
  };
}

}  // namespace

void EditServer::State::Analyse() {
  quenra_cli::AnalysisOptions analysis = options.analysis;
  analysis.on_progress = [this](int32_t percent) { progress = percent; };
  try {
    // Opened outside the lock, which keeps Status answering while the analysis runs; only the
    // finished editor is handed over under it.
    auto opened = std::make_unique<RecordingEditor>(options.input, analysis);
    if (!opened->load_note().empty()) std::fprintf(stderr, "quenra edit: note: %s\n", opened->load_note().c_str());
    std::lock_guard lock(mutex);
    editor = std::move(opened);
    progress = 100;
    phase = Phase::kReady;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenra edit: error: %s\n", e.what());
    std::lock_guard lock(mutex);
    failure = e.what();
    phase = Phase::kFailed;
  }
}

// Compares the text after the last colon with the bound port and the text before it with two
// names. On port 8470, localhost:8470 passes, while localhost without a port or another host name
// is refused.
bool EditServer::State::AddressedToUs(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || host.compare(colon + 1, std::string::npos, std::to_string(port)) != 0) return false;
  const std::string name = host.substr(0, colon);
  if (name != kLoopback && name != "localhost") return false;
  // A page of another origin may send requests here; only our own page may change anything.
  const std::string origin = req.get_header_value("Origin");
  // Requests without an Origin header pass, and GET is left out because the GET handlers set no
  // edits. The page's origin must use the same name as Host: one opened as localhost cannot post
  // to 127.0.0.1.
  if (req.method != "GET" && !origin.empty() && origin != "http://" + host) return false;
  return true;
}

json EditServer::State::Status() {
  std::lock_guard lock(mutex);
  json status;
  status["state"] = phase == Phase::kReady ? "ready" : phase == Phase::kFailed ? "failed" : "analysing";
  status["progress"] = progress.load();
  status["input"] = options.input;
  if (phase == Phase::kFailed) status["error"] = failure;
  if (editor) {
    status["input"] = editor->input_path();
    status["sample_rate"] = editor->sample_rate();
    status["samples"] = editor->sample_count();
    status["frames"] = editor->frame_count();
    status["fft_size"] = editor->fft_size();
    status["edits_file"] = editor->edits_path();
    status["version"] = editor->version();
    status["note"] = editor->load_note();
  }
  return status;
}

void EditServer::State::Route() {
  http.set_payload_max_length(kLargestBody);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (AddressedToUs(req)) return httplib::Server::HandlerResponse::Unhandled;
    SendJson(res, 403, {{"error", "requests must come from the editor's own page at 127.0.0.1"}});
    return httplib::Server::HandlerResponse::Handled;
  });

  // Looks the name up in the list from WebAssets and opens no file here. The routes below copy
  // this lambda, as it goes out of scope when Route returns.
  auto serve_asset = [](const std::string& name, httplib::Response& res) {
    for (const WebAsset& asset : WebAssets()) {
      if (name != asset.name) continue;
      res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data: blob:");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
      return;
    }
    SendJson(res, 404, {{"error", "no such page"}});
  };
  http.Get("/", [serve_asset](const httplib::Request&, httplib::Response& res) { serve_asset("index.html", res); });
  // Takes one name with a lower-case extension, such as app.js; a further slash or dot does not
  // match, so the API paths pass this route by.
  http.Get(R"(/([A-Za-z0-9_\-]+\.[a-z]+))", [serve_asset](const httplib::Request& req, httplib::Response& res) {
    serve_asset(req.matches[1], res);
  });

  http.Get("/api/status", Guarded([this](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, Status()); }));

  http.Get("/api/track", Guarded([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    json level = json::array();
    // Multiplying by 200 and dividing by 10 after rounding gives decibels to a tenth: 0.5 becomes
    // -6.0. The floor of 1e-9 makes silence -180, where an infinity would turn into null in JSON.
    for (double l : e.levels()) level.push_back(std::round(200.0 * std::log10(std::max(l, 1e-9))) / 10.0);
    SendJson(res, 200, {{"f0", e.f0()}, {"level_db", level}});
  }));

  http.Get("/api/waveform", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    const int64_t start = IntParam(req, "start", 0, e.sample_count() - 1);
    const int64_t end = IntParam(req, "end", start + 1, e.sample_count());
    const auto columns = static_cast<int32_t>(IntParam(req, "columns", 1, kWidestPicture));
    SendFloats(res, e.Waveform(start, end, columns));
  }));

  http.Get("/api/tile", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    RecordingEditor& e = Ready();
    TileRequest r;
    r.from = static_cast<int32_t>(IntParam(req, "from", 0, e.frame_count() - 1));
    r.to = static_cast<int32_t>(IntParam(req, "to", r.from + 1, e.frame_count()));
    r.columns = static_cast<int32_t>(IntParam(req, "columns", 1, kWidestPicture));
    r.rows = static_cast<int32_t>(IntParam(req, "rows", 0, kTallestEnvelope));
    r.aperiodicity_rows = static_cast<int32_t>(IntParam(req, "ap_rows", 0, kTallestAperiodicity));
    r.low_cents = NumberParam(req, "low", 0.0, kHighestCents);
    // high must be a cent or more above low, which keeps the span from being empty; a low of 15000
    // therefore leaves no valid high.
    r.high_cents = NumberParam(req, "high", r.low_cents + 1.0, kHighestCents);
    // A picture of a long recording reads frames from all over the cache files: the lock is
    // let go between stretches of columns, so that playback is not held up.
    std::vector<uint8_t> pixels(RecordingEditor::TilePixels(r), 0);
    for (int32_t c = 0; c < r.columns; c += kTileColumnsPerLock) {
      // The first turn still holds the lock taken at the top. e stays valid in between because the
      // editor is not replaced once set, but an edit may land between two stretches.
      if (c > 0) lock.lock();
      e.Tile(r, c, c + kTileColumnsPerLock, pixels);
      // A mutex promises no turn order, so without the wait that follows, the loop could take the
      // lock again ahead of a render that is already queued.
      lock.unlock();
      while (renders_waiting > 0) std::this_thread::yield();
    }
    res.set_content(reinterpret_cast<const char*>(pixels.data()), pixels.size(), "application/octet-stream");
  }));

  http.Get("/api/render", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    // Counted from before it queues until it has the lock, the span in which the tile loop must
    // hold back.
    ++renders_waiting;
    std::unique_lock lock(mutex);
    --renders_waiting;
    RecordingEditor& e = Ready();
    const int64_t start = IntParam(req, "start", 0, e.sample_count() - 1);
    // Cut at the recording's end: 4096 samples asked for 100 before the end give 100. start lies
    // below sample_count, so at least one remains.
    const auto count = static_cast<int32_t>(
        std::min<int64_t>(IntParam(req, "count", 1, kLargestRender), e.sample_count() - start));
    const bool source = req.has_param("source") && IntParam(req, "source", 0, 1) == 1;
    std::vector<float> samples;
    if (source) {
      e.Source(start, count, samples);
    } else {
      e.Render(start, count, samples);
    }
    // Read under the same lock as the samples, so the version names the edits they were made with.
    res.set_header("X-Edit-Version", std::to_string(e.version()));
    SendFloats(res, samples);
  }));

  http.Get("/api/edits", Guarded([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    SendJson(res, 200, {{"version", e.version()}, {"edits", e.layers().ToJson()}});
  }));

  http.Post("/api/edits", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    // Parsed before the lock is taken, so that a large body does not hold up playback.
    const json body = JsonBody(req);
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    Layer layer;
    const std::string field = StringField(body, "field", true);
    if (!FindLayer(field, layer)) throw HttpError{400, "unknown edit field '" + field + "'"};
    const LayerInfo& info = Layers()[static_cast<size_t>(layer)];
    if (!body.contains("from") || !body["from"].is_number_integer()) throw HttpError{400, "from must be a frame index"};
    if (!body.contains("values") || !body["values"].is_array() || body["values"].empty()) {
      throw HttpError{400, "values must be a list of numbers"};
    }
    const int64_t from = body["from"].get<int64_t>();
    const json& list = body["values"];
    // Subtracting from the frame count avoids a sum that could overflow for a huge from. With 1000
    // frames, 10 values from 990 fit and 11 do not.
    if (from < 0 || from >= e.frame_count() || static_cast<int64_t>(list.size()) > e.frame_count() - from) {
      throw HttpError{400, "the frames lie outside the recording's " + std::to_string(e.frame_count())};
    }
    // Checked and rounded apart from the layer: one bad value refuses the request before SetLayer
    // has changed anything.
    std::vector<double> values(list.size());
    std::string message;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_number() || !CheckValue(info, list[i].get<double>(), values[i], message)) {
        throw HttpError{400, "values[" + std::to_string(i) + "]: " + (message.empty() ? "not a number" : message)};
      }
    }
    e.SetLayer(layer, static_cast<int32_t>(from), values);
    SendJson(res, 200, {{"version", e.version()}});
  }));

  http.Post("/api/edits/load", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    const std::string folder = quenra_cli::DirectoryOf(e.input_path());
    e.LoadEdits(PathInFolder(folder, StringField(body, "path", true), true));
    SendJson(res, 200, {{"version", e.version()}, {"edits", e.layers().ToJson()}});
  }));

  http.Post("/api/export", Guarded([this](const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    std::lock_guard lock(mutex);
    RecordingEditor& e = Ready();
    const std::string folder = quenra_cli::DirectoryOf(e.input_path());
    const std::string path = PathInFolder(folder, StringField(body, "path", true), false);
    // The lock is held until the export returns: the edits cannot change under it, and the other
    // requests that need the lock, status included, wait.
    e.Export(path, StringField(body, "bits", false));
    SendJson(res, 200, {{"path", path}});
  }));
}

EditServer::EditServer(EditServerOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->Route();
}

// Stop does not interrupt the analysis, so the join waits until it ends; destroying a thread that
// is still joinable would end the process. Without a call to Serve there is no thread to join.
EditServer::~EditServer() {
  Stop();
  if (state_->analysis.joinable()) state_->analysis.join();
}

std::string EditServer::Bind() {
  State& s = *state_;
  if (s.options.port > 0 && s.http.bind_to_port(kLoopback, s.options.port)) {
    s.port = s.options.port;
  } else {
    s.port = s.http.bind_to_any_port(kLoopback);
  }
  if (s.port <= 0) throw CliError("cannot listen on 127.0.0.1");
  return "http://127.0.0.1:" + std::to_string(s.port) + "/";
}

// Call it once: assigning to a thread that is still joinable ends the process. Listening blocks
// here until Stop, while the analysis goes on beside it.
void EditServer::Serve() {
  state_->analysis = std::thread([this] { state_->Analyse(); });
  state_->http.listen_after_bind();
}

void EditServer::Stop() { state_->http.stop(); }

}  // namespace quenra_edit

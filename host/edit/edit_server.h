// The editor's local HTTP server: serves the page and answers its requests about one
// recording. It binds the loopback address only, answers only requests addressed to it by that
// address (a page of another site cannot reach it through a name that resolves there), and
// checks every parameter, answering a bad request with 4xx and {"error": "..."}.
//
// The recording is analysed on a thread of its own once the server listens, so that the page
// can show the engine's progress; every other request waits for the analysis.
//
// API (numbers are decimal query parameters or JSON fields):
//   GET  /api/status                      state ("analysing", "ready", "failed"), progress, the
//                                         recording's sizes, the edit file, the edit version
//   GET  /api/track                       source F0 (Hz, 0 unvoiced) and level (dB) per frame
//   GET  /api/waveform?start&end&columns  float32 pairs (lowest, highest) per column
//   GET  /api/tile?from&to&columns&rows&ap_rows&low&high
//                                         the envelope (rows x columns bytes, cents low..high)
//                                         then the aperiodicity (ap_rows x columns bytes)
//   GET  /api/render?start&count[&source=1]
//                                         float32 interleaved stereo of the edited recording
//                                         (or the original, source=1)
//   GET  /api/edits                       the edit file's document
//   POST /api/edits {"field", "from", "values": [...]}
//                                         sets a stretch of one edit field, saves the edit file
//   POST /api/edits/load {"path"}         replaces the edits by those of an edit file
//   POST /api/export {"path", "bits"}     writes the edited recording
// Paths are names in the recording's folder, or paths into it; anything else is refused.
#pragma once

#include <memory>
#include <string>

#include "engine_session.h"

namespace quenra_edit {

struct EditServerOptions {
  std::string input;
  int port = 8470;  // 0: any free port
  quenra_cli::AnalysisOptions analysis;
};

class EditServer {
 public:
  explicit EditServer(EditServerOptions options);
  ~EditServer();
  EditServer(const EditServer&) = delete;
  EditServer& operator=(const EditServer&) = delete;

  // Binds 127.0.0.1 (the given port, else any free one when that is taken); returns the
  // page's address. Throws CliError when no port can be bound.
  std::string Bind();
  // Analyses the recording and answers requests until Stop.
  void Serve();
  // Stops Serve; callable from any thread.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenra_edit

// Replays a recorded trace log (.etl) as a real-time session would deliver
// it: each event passes the session's level and keyword rules and its
// enabled providers and event-ID lists, and becomes a Record by the decoder
// of the Windows consumer, over the built-in templates (templates.h).
#ifndef SORIX_AGENT_INTERNAL_ETW_SIM_ETL_REPLAY_H_
#define SORIX_AGENT_INTERNAL_ETW_SIM_ETL_REPLAY_H_

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/etw/event_decoder.h"
#include "agent/internal/etw/provider.h"
#include "agent/internal/etw/record.h"
#include "agent/internal/etw/sim/etl_reader.h"
#include "agent/internal/etw/sim/templates.h"

namespace sorix::etw {

// Turns events of a trace log into the Records of one session. Not safe for
// concurrent use.
class EtlReplayer {
 public:
  // `enabled`: the providers enabled on the session, named as the machine
  // registers them; events of other providers are not delivered.
  explicit EtlReplayer(std::vector<Provider> enabled);

  // The Record of `e`, or nullopt when the session would not deliver it.
  // A problem met while formatting its properties is put in `error`; the
  // Record then holds what could be read.
  std::optional<Record> Replay(const EtlEvent& e,
                               std::optional<base::Error>& error);

 private:
  BuiltInSchemaSource source_;
  std::vector<Provider> enabled_;
  EventDecoder decoder_;  // after source_ and enabled_: it uses them
};

// The view of `e` that EventDecoder reads. Its spans point into `e`. The
// header's pointer-size flag is set from the record's header type when the
// event's own flags give none.
EventView ViewOfEtlEvent(const EtlEvent& e);

// Whether `path` names a regular file that starts like a trace log. A FIFO,
// or a file that cannot be opened or read, is not one: its bytes are left
// for the JSON-lines reader.
bool IsEtlFile(const std::string& path);

// Replays the trace log at `path` for a session with `enabled` providers,
// handing each delivered Record to `deliver` in file order; `deliver` gives
// false when processing must end. Formatting problems, and the error that
// ends reading early (the file cannot be opened, is cut short, ...), go to
// `onError` as they are met. Ends at the end of the log, at the first read
// error, when `deliver` gives false or once `stop` is requested, and gives
// what was read until then.
EtlCounts ReplayEtlFile(const std::string& path,
                        const std::vector<Provider>& enabled,
                        std::stop_token stop,
                        const std::function<bool(Record)>& deliver,
                        const std::function<void(base::Error)>& onError);

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_SIM_ETL_REPLAY_H_

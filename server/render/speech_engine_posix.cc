// The speech engine on Linux and other desktops: espeak-ng from the PATH.
#include "process/process.h"
#include "render/speech_engine.h"

namespace kovira::speech {

Engine systemEngine() {
  Engine e;
  e.command = "espeak-ng";
  e.program = process::findOnPath(process::executableFileName(e.command));
  e.listArgs = {"--voices"};
  e.listingJson = espeakListingJson;
  e.synthesisArgs = espeakSynthesisArgs;
  return e;
}

}  // namespace kovira::speech

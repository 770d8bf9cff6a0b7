// Which failure texts reach the person as they are, and which are replaced
// by a sentence with the full text kept behind it.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { COMBINE_FAILED, EXPORT_FAILED, SPEECH_FAILED, UNREADABLE_MEDIA, forPerson } from '../../workspace/Assets/js/messages.js';

const cases = [
  ['import', 'Media processing failed: exit status 1 — [mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0] moov atom not found /home/a/.local/share/Kovira/abc/original.mp4: Invalid data', UNREADABLE_MEDIA],
  ['import', 'The file is larger than the import limit of 4 GiB.', null],
  ['import', 'FFmpeg is not installed. Run Kovira Setup to repair it.', null],
  ['export', 'Media is missing; reopen its portable project or import it again', null],
  ['export', 'Export is limited to 300 clips', null],
  ['export', 'Export failed: exit status 1 — Error while filtering: Cannot allocate memory', EXPORT_FAILED],
  ['export', 'ffmpeg exited with signal 9', EXPORT_FAILED],
  ['speech', 'Speech synthesis failed: exit status 1 — espeak-ng: voice not found', SPEECH_FAILED],
  ['combine', 'Narration combine failed: exit status 1 — C:\\Users\\a\\AppData\\Local\\Kovira\\x.wav: No such file', COMBINE_FAILED],
  ['export', '', EXPORT_FAILED],
];

test('failure texts in a person\'s words', () => {
  for (const [task, text, generic] of cases) {
    const { sentence, details } = forPerson(task, text);
    if (generic) {
      assert.equal(sentence, generic, text);
      assert.equal(details, text.trim(), text);
    } else {
      assert.equal(sentence, text, text);
      assert.equal(details, '', text);
    }
  }
});

-- Cursor's global state database, as sqlite3 builds it from the bound parameters
-- $root (the repository), $other (another checkout) and $now (Unix ms):
--   c-in     in the window and the repository: a request, and an edit_file of src/app.ts whose
--            before and after texts are content rows (one id with its key prefix, one without);
--   c-old    a month old: its messages carry no time, so only the conversation's span leaves it out;
--   c-other  in the window, held in the other checkout (its folder is named in its messages).
-- Each of the three adds the same lines to src/app.ts.
PRAGMA journal_mode=WAL;

CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);
CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);

INSERT INTO ItemTable VALUES ('workbench.panel.chat', '{"open":true}');

INSERT INTO cursorDiskKV VALUES ('composer.content.before-1',
'export function add(a: number, b: number): number {
  return a + b;
}
');
INSERT INTO cursorDiskKV VALUES ('composer.content.after-1',
'export function add(a: number, b: number): number {
  return a + b;
}

export function mul(a: number, b: number): number {
  return a * b;
}
');

INSERT INTO cursorDiskKV VALUES ('composerData:c-in',
  json_object('composerId', 'c-in', 'createdAt', $now - 3600000, 'lastUpdatedAt', $now));
INSERT INTO cursorDiskKV VALUES ('bubbleId:c-in:b1',
  json_object('type', 1, 'bubbleId', 'b1', 'text', 'Add a mul function next to add',
              'createdAt', strftime('%Y-%m-%dT%H:%M:%fZ', ($now - 120000) / 1000.0, 'unixepoch')));
INSERT INTO cursorDiskKV VALUES ('bubbleId:c-in:b2',
  json_object('type', 2, 'bubbleId', 'b2', 'text', '',
              'timingInfo', json_object('clientRpcSendTime', $now - 60000, 'clientEndTime', $now - 55000),
              'toolFormerData', json_object(
                  'name', 'edit_file', 'status', 'completed', 'toolCallId', 'call-1',
                  'params', '' || json_object('relativeWorkspacePath', $root || '/src/app.ts'),
                  'result', '' || json_object('beforeContentId', 'composer.content.before-1',
                                              'afterContentId', ' after-1 '))));

INSERT INTO cursorDiskKV VALUES ('composerData:c-old',
  json_object('composerId', 'c-old', 'createdAt', $now - 30 * 86400000, 'lastUpdatedAt', $now - 29 * 86400000));
INSERT INTO cursorDiskKV VALUES ('bubbleId:c-old:b1',
  json_object('type', 2, 'toolFormerData', json_object(
                  'name', 'write', 'status', 'completed',
                  'params', json_object('relativeWorkspacePath', 'src/app.ts',
                                        'contents', 'export function mul(a: number, b: number): number {
  return a * b;
}
'))));

INSERT INTO cursorDiskKV VALUES ('composerData:c-other',
  json_object('composerId', 'c-other', 'createdAt', $now - 600000, 'lastUpdatedAt', $now));
INSERT INTO cursorDiskKV VALUES ('bubbleId:c-other:b1',
  json_object('type', 2, 'timingInfo', json_object('clientRpcSendTime', $now - 30000),
              'toolFormerData', json_object('name', 'write_v2', 'status', 'completed',
                                            'params', json_object('relativeWorkspacePath', 'src/app.ts')),
              'codeBlocks', json_array(json_object(
                  'uri', json_object('path', $other || '/src/app.ts'),
                  'content', 'export function mul(a: number, b: number): number {
  return a * b;
}
'))));

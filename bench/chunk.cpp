// ChunkSourceFile over a generated corpus of Go, Python and TypeScript files, against the SHA-256
// of the same files (what the indexer pays anyway to see whether a file changed) as the peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rng.h"
#include "semantic/chunker.h"

namespace {

using vorn::bench::Rng;

struct SourceFile {
  std::string path;
  std::string text;
};

// Title relies on each word starting with a lower-case ASCII letter.
const char* const kWords[] = {"request", "handler", "cache",  "index",  "token",  "session",
                              "buffer",  "route",   "config", "record", "stream", "client",
                              "worker",  "queue",   "entry",  "state"};

std::string word(Rng& r) { return kWords[r.next() % (sizeof kWords / sizeof *kWords)]; }
// Moves the first letter by the distance between 'a' and 'A', so w must be non-empty and start
// with a lower-case ASCII letter: "cache" becomes "Cache".
std::string Title(std::string w) {
  w[0] = char(w[0] - 'a' + 'A');
  return w;
}
std::string name(Rng& r) { return word(r) + Title(word(r)) + std::to_string(r.in(0, 99)); }

// Counts statements, not text lines: the first two cases write three lines each. Some statements
// hold braces that do not nest, such as the one inside the string "func {" and the rune '}', so a
// reader that merely counted braces would lose track of where the function ends.
void goBody(Rng& r, std::string& out, int lines) {
  for (int i = 0; i < lines; i++) {
    switch (r.in(0, 5)) {
      case 0:
        out += "\tif err := " + name(r) + "(ctx, \"func {\"); err != nil {\n\t\treturn err\n\t}\n";
        break;
      case 1:
        out += "\tfor i := range items { // walk the " + word(r) + "s\n\t\t_ = items[i]\n\t}\n";
        break;
      case 2:
        out += "\tm := map[string]int{\"" + word(r) + "\": 1, `" + word(r) + "`: 0x1F}\n";
        break;
      case 3:
        out += "\t/* keep the " + word(r) + " */ x := '}'\n";
        break;
      case 4:
        out += "\tdefer func() { _ = recover() }()\n";
        break;
      default:
        out += "\ts := fmt.Sprintf(\"%s-%d\", " + name(r) + ", 42)\n";
    }
  }
}

// Writes a header and then decls top-level declarations of four kinds, each followed by a blank
// line. The draws come from the shared r in sequence, so adding or removing one here shifts the
// input of the files generated afterwards.
std::string goFile(Rng& r, int decls) {
  std::string out = "// Package " + word(r) + " keeps the " + word(r) + " state. It is generated.\npackage " +
                    word(r) + "\n\nimport (\n\t\"context\"\n\t\"fmt\"\n)\n\n";
  for (int d = 0; d < decls; d++) {
    std::string n = Title(name(r));
    switch (r.in(0, 3)) {
      case 0:
        out +=
            "// " + n + " holds a " + word(r) + ". It is safe for concurrent use.\ntype " + n + " struct {\n";
        for (int f = r.in(2, 8); f > 0; f--) out += "\t" + name(r) + " string `json:\"" + word(r) + "\"`\n";
        out += "\tsync.Mutex\n}\n\n";
        break;
      case 1:
        out += "type " + n + "[T any] interface {\n\tio.Reader\n\tGet(key T) (T, error)\n}\n\n";
        break;
      case 2:
        out += "// " + n + " runs the " + word(r) + ".\n//go:noinline\nfunc (s *Server) " + n +
               "(ctx context.Context) error {\n";
        goBody(r, out, r.in(3, 40));
        out += "\treturn nil\n}\n\n";
        break;
      default:
        out += "func " + n + "[K comparable, V any](m map[K]V) []V {\n";
        goBody(r, out, r.in(2, 25));
        out += "\treturn nil\n}\n\n";
    }
  }
  return out;
}

std::string pythonFile(Rng& r, int decls) {
  std::string out = "\"\"\"Tools for the " + word(r) + " " + word(r) + ".\"\"\"\nimport os\nimport sys\n\n";
  for (int d = 0; d < decls; d++) {
    // in(0, 2) has three outcomes and one of them makes a class, so about a third of the
    // declarations are classes with 1 to 4 methods and the rest are plain functions.
    if (r.in(0, 2) == 0) {
      out += "class " + Title(name(r)) + ":\n    \"\"\"Keeps the " + word(r) + ". Not thread safe.\"\"\"\n\n";
      for (int m = r.in(1, 4); m > 0; m--) {
        out += "    def " + name(r) + "(self, value):\n";
        for (int l = r.in(2, 12); l > 0; l--)
          out += "        value = self." + word(r) + "(value)  # " + word(r) + "\n";
        out += "        return value\n\n";
      }
    } else {
      out += "def " + name(r) + "(path, *args):\n    \"\"\"Reads the " + word(r) + " at path.\"\"\"\n";
      // Each pass adds two lines, so a draw of 20 gives 40 lines of guards.
      for (int l = r.in(2, 20); l > 0; l--) out += "    if not path:\n        return None\n";
      out += "    return os.path.join(path, *args)\n\n\n";
    }
  }
  return out;
}

std::string typescriptFile(Rng& r, int decls) {
  std::string out = "/**\n * The " + word(r) + " client.\n */\nimport { " + Title(word(r)) + " } from './" +
                    word(r) + "';\n\n";
  for (int d = 0; d < decls; d++) {
    std::string n = Title(name(r));
    switch (r.in(0, 3)) {
      case 0:
        out += "export interface " + n + " {\n";
        for (int f = r.in(2, 8); f > 0; f--) out += "  " + name(r) + ": string;\n";
        out += "}\n\n";
        break;
      case 1:
        out += "/** Builds a " + word(r) + ". */\nexport async function " + name(r) + "(input: " + n +
               "): Promise<void> {\n";
        for (int l = r.in(2, 25); l > 0; l--) out += "  await fetch(`/api/${input." + word(r) + "}`);\n";
        out += "}\n\n";
        break;
      case 2:
        out += "export class " + n + " extends Base {\n";
        for (int l = r.in(3, 30); l > 0; l--)
          out += "  private " + name(r) + " = new Map<string, number>();\n";
        out += "}\n\n";
        break;
      default:
        out += "export const " + name(r) + " = (a: number, b: number): number => a + b;\n\n";
    }
  }
  return out;
}

// Built on the first call and kept until the program ends, so overCorpus may hold pointers into
// it. The fixed seed and single generator give each run the same 300 files, and i % 3 makes 100 of
// each language.
const std::vector<SourceFile>& corpus() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    Rng r(0x5eed);
    for (int i = 0; i < 300; i++) {
      int decls = r.in(3, 30);
      std::string dir = "pkg/" + word(r) + "/";
      switch (i % 3) {
        case 0:
          // A braced list is evaluated left to right, so the path's draws come before those of the
          // text.
          out.push_back({dir + name(r) + ".go", goFile(r, decls)});
          break;
        case 1:
          out.push_back({dir + name(r) + ".py", pythonFile(r, decls)});
          break;
        default:
          out.push_back({dir + name(r) + ".ts", typescriptFile(r, decls)});
      }
    }
    return out;
  }();
  return files;
}

// Files are picked and their bytes summed before the timed loop, so only work is measured. A null
// ext takes the whole corpus. The work function must itself keep its result from being optimized
// away.
template <class F>
void overCorpus(benchmark::State& state, const char* ext, F work) {
  std::vector<const SourceFile*> files;
  int64_t bytes = 0;
  for (const auto& f : corpus()) {
    if (ext && !f.path.ends_with(ext)) continue;
    files.push_back(&f);
    bytes += int64_t(f.text.size());
  }
  // One iteration is a whole pass, so the time reported is for 300 files, or 100 when ext names a
  // language.
  for (auto _ : state)
    for (const SourceFile* f : files) work(*f);
  // The library multiplies this by the iterations and divides by the time: 100 files over 10
  // iterations in 2 seconds reads as 500 per second.
  state.counters["files_per_s"] =
      benchmark::Counter(double(files.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_ChunkSourceFile(benchmark::State& state, const char* ext) {
  overCorpus(state, ext, [](const SourceFile& f) {
    benchmark::DoNotOptimize(vorn::semantic::ChunkSourceFile(f.path, f.text));
  });
}

// Shares the loop and the file choice with BM_ChunkSourceFile, so the two rates can be compared
// directly.
void BM_Sha256(benchmark::State& state, const char* ext) {
  overCorpus(state, ext,
             [](const SourceFile& f) { benchmark::DoNotOptimize(vorn::semantic::hashBytes(f.text)); });
}

BENCHMARK_CAPTURE(BM_ChunkSourceFile, all, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkSourceFile, go, ".go")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkSourceFile, python, ".py")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkSourceFile, typescript, ".ts")->Unit(benchmark::kMillisecond);
// The hash runs over the whole corpus only, so its peer is the all case above.
BENCHMARK_CAPTURE(BM_Sha256, all, nullptr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

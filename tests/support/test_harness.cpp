// Linked into every test executable: the program refuses to start detached copies of a test
// executable, which would run its suite again in the background.
extern "C" {
extern const bool vorn_test_harness;
const bool vorn_test_harness = true;
}

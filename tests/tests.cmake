# One line per test folder, with the packages its tests link.
vorn_tests(base DEPS base)
vorn_tests(platform DEPS platform)
vorn_tests(cli RUNS_VORN DEPS cli)
vorn_tests(e2e RUNS_VORN DEPS base)
vorn_tests(storage DEPS storage)
vorn_tests(cloud DEPS cloud auth)
vorn_tests(telemetry DEPS telemetry)
vorn_tests(lisket DEPS lisket)

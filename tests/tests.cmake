# One line per test folder, with the packages its tests link.
vorn_tests(base DEPS base)
vorn_tests(platform DEPS platform)
vorn_tests(cli DEPS cli)
vorn_tests(e2e DEPS base)

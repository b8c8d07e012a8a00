# One line per package, in dependency order. DEPS are the packages a package may include.
vorn_package(base LIBS vorn_crypto ${CMAKE_DL_LIBS} Threads::Threads)
vorn_package(platform DEPS base)
vorn_package(buildconfig DEPS base)
vorn_package(version DEPS base)
add_dependencies(vorn_version vorn_buildinfo_gen)
vorn_package(storage DEPS base platform LIBS vorn_sqlite)
vorn_package(cli DEPS base platform buildconfig version)

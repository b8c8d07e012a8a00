# One line per package, in dependency order. DEPS are the packages a package may include.
vorn_package(base LIBS vorn_crypto vorn_re2 ${CMAKE_DL_LIBS} Threads::Threads)
vorn_package(platform DEPS base)
vorn_package(buildconfig DEPS base)
vorn_package(version DEPS base)
add_dependencies(vorn_version vorn_buildinfo_gen)
vorn_package(agentprovenance DEPS base)
vorn_package(reviewsource DEPS base)
vorn_package(storage DEPS base platform agentprovenance storage_home LIBS vorn_sqlite EXCLUDE home.cpp)
vorn_package(cloud DEPS base buildconfig storage reviewsource)
vorn_package(authstore DEPS base platform buildconfig storage_home)
vorn_package(auth DEPS base platform buildconfig version cloud authstore)
vorn_package(uploadauth DEPS base cloud auth)
# The cloud API client (namespace cloud) sits above auth, whose bearer choice it sends.
vorn_package(cloud_client DIR cloud/client DEPS base version cloud auth)
vorn_package(github DEPS base version authstore)
vorn_package(telemetry DEPS base buildconfig version storage cloud)
vorn_package(lisket DEPS base)
vorn_package(capture_matcher DIR capture/matcher DEPS base capture)
vorn_package(vcs DEPS base platform buildconfig version storage capture_matcher LIBS vorn_re2 ${VORN_ZLIB})
target_link_libraries(vorn_vcs PUBLIC vorn_vornconfig)  # init saves the user identity
vorn_package(termstyle DEPS base)
vorn_package(codereview DEPS base platform cloud_client termstyle semantic LIBS vorn_re2)
# The home directory function alone, so light packages need not link SQLite through storage.
add_library(vorn_storage_home STATIC ${CMAKE_SOURCE_DIR}/src/storage/home.cpp)
target_include_directories(vorn_storage_home PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vorn_storage_home PUBLIC vorn_base)
vorn_package(vornconfig DEPS base storage_home)
vorn_package(cli DEPS base platform buildconfig version termstyle vornconfig vcs auth cloud telemetry codereview github)
vorn_package(hooks DEPS base platform storage_home)
vorn_package(reviewbundle DEPS base storage cloud reviewsource agentprovenance version vcs capture_redact)
vorn_package(publication DEPS base platform storage_home cloud reviewbundle vcs)
vorn_package(background DEPS base platform)
target_link_libraries(vorn_hooks PUBLIC vorn_vcs vorn_publication)  # the adopted publication of a push
target_link_libraries(vorn_cli PUBLIC vorn_publication vorn_cloud_client)  # __vorn-upload-outbox
vorn_package(inference DEPS base platform storage_home)
target_link_libraries(vorn_cli PUBLIC vorn_inference)
vorn_package(authoring DEPS base vcs)
target_link_libraries(vorn_cli PUBLIC vorn_hooks vorn_authoring vorn_lisket)  # init
vorn_package(capture_claudehooks DIR capture/claudehooks DEPS base hooks)
target_link_libraries(vorn_cli PUBLIC vorn_capture_claudehooks)  # agent integration of init
vorn_package(semantic DEPS base platform vcs cloud_client LIBS vorn_re2)
target_link_libraries(vorn_cli PUBLIC vorn_semantic)  # index
vorn_package(capture DEPS base)
vorn_package(capture_redact DIR capture/redact DEPS base LIBS vorn_re2)
target_link_libraries(vorn_codereview PUBLIC vorn_capture_redact vorn_re2)  # line hints: patterns, redacted text
vorn_package(capture_repopath DIR capture/repopath DEPS base platform)
vorn_package(capture_parsers_claude DIR capture/parsers/claude DEPS base capture capture_repopath)
vorn_package(capture_parsers_codex DIR capture/parsers/codex DEPS base capture capture_repopath)
vorn_package(ingest_cursor DIR ingest/cursor DEPS base storage LIBS vorn_sqlite)
vorn_package(capture_parsers_cursor DIR capture/parsers/cursor DEPS base capture capture_repopath ingest_cursor)
vorn_package(capture_parsers DIR capture/parsers DEPS base capture capture_parsers_claude capture_parsers_codex capture_parsers_cursor ingest_cursor)
vorn_package(capture_git DIR capture/git DEPS base platform capture vcs)
vorn_package(capture_exclude DIR capture/exclude DEPS base)
vorn_package(capture_orchestrator DIR capture/orchestrator DEPS base capture capture_parsers capture_redact capture_matcher capture_git capture_exclude vcs storage telemetry)
vorn_package(capture_reparse DIR capture/reparse DEPS base capture capture_orchestrator storage telemetry)
target_link_libraries(vorn_cli PUBLIC vorn_capture_orchestrator vorn_capture_reparse)  # capture commands
vorn_package(capture_extract DIR capture/extract DEPS base version auth storage telemetry capture capture_matcher capture_parsers capture_redact capture_orchestrator)
target_link_libraries(vorn_cli PUBLIC vorn_capture_extract vorn_uploadauth)  # capture sync
target_link_libraries(vorn_cli PUBLIC vorn_ingest_cursor vorn_capture_redact)  # doctor and report
target_link_libraries(vorn_hooks PUBLIC vorn_capture_orchestrator vorn_background)  # the pre-push pipeline

# Every bench's smoke run (label bench, in the release preset): tiny sizes, a second or two each,
# so a bench that no longer starts fails the tests. Each must exit 0 and print a line of the kind
# it prints its figures on (bench/smoke.sh); no figure is judged. The scripts run with
# QIMO_BENCH_SMOKE=1 and this build's binaries, and build nothing.

set(qimo_bench_smoke_env
    "QIMO_BENCH_BUILD=${CMAKE_BINARY_DIR};PATH=/usr/sbin:$ENV{PATH}")

# qimo_bench_smoke(NAME PATTERN COMMAND...): the test bench.NAME runs COMMAND through bench/smoke.sh,
# which asks for exit status 0 and an output line matching the extended regular expression PATTERN.
function(qimo_bench_smoke name pattern)
  add_test(NAME bench.${name} COMMAND ${PROJECT_SOURCE_DIR}/bench/smoke.sh "${pattern}" ${ARGN})
  set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 90
                                                ENVIRONMENT "${qimo_bench_smoke_env}")
endfunction()

# Google Benchmark programs: each benchmark a few iterations.
foreach(program admin_pages_bench name_resolver_bench proxy_selection_bench publication_date_bench)
  qimo_bench_smoke(${program} "^[A-Za-z_]+(/[^ ]+)? +[0-9.]+ [mun]?s "
                   $<TARGET_FILE:${program}> --benchmark_min_time=0.001)
endforeach()

# The programs the scripts do not run with their own sizes.
qimo_bench_smoke(isbn_cache_memory "per answer held: " $<TARGET_FILE:qimo-isbn-cache-memory> 1000)
qimo_bench_smoke(exchange_cpu "16 at a time: .* 0 failed" $<TARGET_FILE:qimo-exchange-cpu> 20)

set(qimo_bench_smoke_scripts
    # script|a line its figures are on (the list holds no "|" of its own)
    "abandoned_at_cap|fresh cheap requests, round 2: "
    "burst|service peak resident memory: "
    "correlation_cost|answers/s median"
    "drain_race|exit after the last answer"
    "exchange_vs_floor|medians: 1 at a time"
    "fleet_cache|hit rate"
    "front_churn|a fresh request afterwards: HTTP"
    "hangup_flood|service descriptors: idle"
    "hostile_peers|VmRSS before"
    "idle_connections|a fresh client's cheap answer"
    "inflight|descriptors per request in flight"
    "isbn_cache|B got 200 in"
    "log_stall|qimo_log_lines_dropped_total"
    "mixed_load|per request"
    "proxy_selection|second request: "
    "request_cpu|16 at a time: "
    "room_stall|tries as they should be"
    "shutdown_drain|process exit minus last client done"
    "slow_clients|'Too many open files' in the service's log"
    "syscalls_per_request|system calls per request"
    "trust_store_cpu|ratio of medians"
    "wrk_vs_nginx|^ratio: ")
foreach(entry IN LISTS qimo_bench_smoke_scripts)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 script)
  list(GET entry 1 pattern)
  qimo_bench_smoke(${script} "${pattern}" ${PROJECT_SOURCE_DIR}/bench/${script}.sh)
endforeach()
# The last road's row of the table, 16 at a time.
qimo_bench_smoke(isbn_latency "^\\| 5 ms \\| list, healthy \\| 16 \\|" ${PROJECT_SOURCE_DIR}/bench/isbn_latency.sh)
qimo_bench_smoke(burst_isbn "service peak resident memory: " ${PROJECT_SOURCE_DIR}/bench/burst.sh isbn)
qimo_bench_smoke(front_before_after "CPU per request: A "
                 ${PROJECT_SOURCE_DIR}/bench/front_before_after.sh $<TARGET_FILE:qimo-api>
                 $<TARGET_FILE:qimo-api>)
# bench/rolling_restart.sh runs briefly as deploy.rolling_restart already (with nginx): it is
# counted among the benches as well.
if(TEST deploy.rolling_restart)
  set_property(TEST deploy.rolling_restart APPEND PROPERTY LABELS bench)
endif()

# wrk's --latency summary as one line of the figures named in `fields`, in
# that order: rps (requests/s), p50, p99 and max (milliseconds), bad (non-2xx
# answers) and errors (socket errors), the last two 0 when wrk reports none.
#
#   wrk ... --latency URL | awk -v who=NAME -v fields="rps p99" [-v strict=1]
#     [-v strict_errors=1] -f bench/wrk_summary.awk
#
# With strict, non-2xx answers, and with strict_errors, socket errors, are
# reported on standard error under `who` instead, with exit status 1.
function ms(v) {
  if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
  if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
  if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
  return v + 0
}
/^Requests\/sec:/ { figure["rps"] = $2 }
$1 == "50%" { figure["p50"] = ms($2) }
$1 == "99%" { figure["p99"] = ms($2) }
$1 == "Latency" && $2 != "Distribution" { figure["max"] = ms($4) }
/Non-2xx or 3xx responses/ { bad = $NF }
/Socket errors/ {
  error_line = $0
  gsub(",", "")
  errors = $4 + $6 + $8 + $10
}
END {
  if (strict && bad != "") { print who ": non-2xx answers: " bad > "/dev/stderr"; exit 1 }
  if (strict_errors && error_line != "") { print who ": wrk " error_line > "/dev/stderr"; exit 1 }
  figure["bad"] = bad + 0
  figure["errors"] = errors + 0
  n = split(fields, names, " ")
  line = ""
  for (i = 1; i <= n; i++) line = line (i > 1 ? " " : "") figure[names[i]]
  print line
}

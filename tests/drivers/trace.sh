# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154,SC2034 # the variables of script/test-drivers
# Sourced by script/test-drivers (not run alone): the line settings the
# guest's drivers programmed, decoded from QEMU's trace ($work/trace), one
# line an event: the device (or - where the event names none), then baud
# rate, parity, data and stop bits. uart_trace (arch_NAME in the script)
# names a UART's trace events; settings_EVENT decodes them.
#   window                   the trace from here on is a case's
#   settings KIND            the settings since window on a kind of wire
#                            (uart, usb)
#   programmed KIND CASE RUNS [pulled]
#                            checks them (see below)

# The line settings in QEMU's trace, one line an event: the device (or -
# where the event names none), then baud rate, parity, data and stop bits.
settings_serial_update_parameters() {
    sed -n "s/.*serial_update_parameters baudrate=\([0-9]*\) parity='\(.\)' data=\([0-9]\) stop=\([0-9]\).*/- \1 \2 \3 \4/p"
}
# The PL011's register writes: IBRD (0x24) and FBRD (0x28), the divisor of
# virt's 24 MHz UART clock in 64ths, take effect with the next write to
# LCRH (0x2c), which gives parity, data and stop bits. A line for each LCRH
# write, then the bytes written to DR (0) under it, and the registers.
settings_pl011_write() {
    awk 'function hex(s,   i, n) {
             s = tolower(s); sub(/^0x/, "", s)
             for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
             return n
         }
         function bit(v, k) { return int(v / 2 ^ k) % 2 }
         function flush() { if (line != "") print line, sent, regs; line = ""; sent = 0 }
         {
             for (i = 1; i < NF; i++) {
                 if ($i == "addr") a = hex($(i + 1))
                 if ($i == "value") v = hex($(i + 1))
             }
         }
         a == 0 { sent++ }
         a == 36 { ibrd = v }
         a == 40 { fbrd = v }
         a == 44 {
             flush()
             div = 64 * ibrd + fbrd
             # LCRH bits: 1 parity on, 2 even, 3 two stop bits, 6:5 data bits less 5, 7 stick parity
             par = !bit(v, 1) ? "N" : bit(v, 7) ? (bit(v, 2) ? "S" : "M") : (bit(v, 2) ? "E" : "O")
             line = sprintf("- %d %s %d %d", div ? int(24000000 * 4 / div + 0.5) : 0, par,
                            5 + bit(v, 5) + 2 * bit(v, 6), 1 + bit(v, 3))
             regs = sprintf("IBRD=0x%02x FBRD=0x%02x LCRH=0x%02x", ibrd, fbrd, v)
         }
         END { flush() }'
}
settings_usb() { # usb_serial_set_baud and _data each tell half
    awk '/usb_serial_set_baud/ { baud[$3] = $NF }
         /usb_serial_set_data/ { data[$3] = substr($5, 1, 1) " " $8 + 0 " " $11 }
         baud[$3] != "" && data[$3] != "" { print $3, baud[$3], data[$3] }'
}
usb_trace=(usb_serial_set_baud usb_serial_set_data)
want_settings="19200 N 8 2"

# Line settings: the trace from a given byte on, for a kind of wire.
trace_from=0
window() { trace_from=$(stat -c %s "$work/trace"); }
settings() { # KIND: the events since window, device and settings a line
    local events=("${uart_trace[@]}") parse=settings_${uart_trace[0]}
    if [ "$1" = usb ]; then
        events=("${usb_trace[@]}") parse=settings_usb
    fi
    tail -c +$((trace_from + 1)) "$work/trace" | { grep -F "${events[@]/#/-e}" || true; } | "$parse"
}
# programmed KIND CASE RUNS [pulled]: since window, the driver programmed
# the wanted settings RUNS times, once for each run that set up the line,
# and unless the adapter was pulled out, put the earlier ones back after.
# Where the trace shows the bytes sent (PL011), every one went out under the
# wanted settings.
programmed() {
    local got stray sent restored
    read -r got stray sent restored < <(settings "$1" | awk -v want="$want_settings" '{
              dev = $1; now = $2 " " $3 " " $4 " " $5
              if (!(dev in first)) first[dev] = now
              if (now == want && last[dev] != want) n++
              if (NF > 5) { counted = 1; if (now == want) sent += $6; else stray += $6 }
              last[dev] = now
          } END {
              restored = "yes"
              for (dev in last) if (last[dev] != first[dev] || last[dev] == want) restored = "no"
              print n + 0, stray + 0, counted ? sent + 0 : "-", restored
          }')
    verify "$1 $2: the trace shows $want_settings programmed $got times for $3 runs" [ "$got" = "$3" ]
    [ "${4:-}" = pulled ] ||
        verify "$1 $2: the trace does not show the earlier settings put back" [ "$restored" = yes ]
    verify "$1 $2: the trace shows $stray bytes sent under other settings" [ "$stray" = 0 ]
    [ "$3" = 0 ] || verify "$1 $2: the trace shows no byte sent under $want_settings" [ "$sent" != 0 ]
    if [ -z "${seen[$arch $1]:-}" ] && [ "$3" -gt 0 ]; then
        seen[$arch $1]=$(settings "$1" | cut -d' ' -f2-5 | uniq | paste -sd'>' | sed 's/>/ > /g')
        [ "$sent" = - ] || registers[$arch]=$(settings "$1" |
            awk '{ printf "  %s %s %s: %s %s%s%s, %d bytes sent\n", $7, $8, $9, $2, $4, $3, $5, $6 }')
    fi
}

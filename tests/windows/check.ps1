# Checks of the built agent on a real Windows host: what the cross build and
# Wine cannot show (a real ETW session, real events, the service control
# manager). Run from an elevated PowerShell (5.1 or 7):
#
#   powershell -ExecutionPolicy Bypass -File tests\windows\check.ps1 -Exe C:\sorix\sorix.exe
#
# Every check prints PASS or FAIL with what was expected and what was seen;
# the script ends with exit status 1 if any check failed. It installs the
# service "Sorix" for the duration of the run and deletes it at the end; it
# refuses to run when a service of that name already exists.
#
# The connect check opens a listener on the loopback interface and connects
# to it; -ConnectTo host:port connects to that address instead (it must be
# an IPv4 address that accepts the connection).
#
# -HttpsUrl is the https:// collector URL of a host other than this one that
# a console run posts to while its loaded modules are listed (the machine
# needs to reach it; any answer will do).
param(
  [Parameter(Mandatory = $true)][string]$Exe,
  [string]$WorkDir = (Join-Path $env:TEMP "sorix-check"),
  [string]$ConnectTo = "",
  # A TLS server on another host that takes a POST (any answer will do).
  [string]$HttpsUrl = "https://example.com"
)

# Native programs write to stderr on purpose here; Windows PowerShell would
# turn that into terminating errors under "Stop".
$ErrorActionPreference = "Continue"
$script:failed = 0

function Check([string]$name, [bool]$ok, [string]$expected, [string]$seen) {
  if ($ok) {
    Write-Host "PASS  $name"
  } else {
    $script:failed++
    Write-Host "FAIL  $name" -ForegroundColor Red
    Write-Host "      expected: $expected"
    Write-Host "      seen:     $seen"
  }
}

function SessionRunning([string]$name) {
  $null = & logman query $name -ets 2>&1
  return $LASTEXITCODE -eq 0
}

# Runs sc.exe with `argLine` as its command line, verbatim: Windows
# PowerShell does not escape quotes inside an argument it passes on, and the
# service's binPath holds quoted paths.
function Sc([string]$argLine) {
  $psi = New-Object Diagnostics.ProcessStartInfo("sc.exe", $argLine)
  $psi.UseShellExecute = $false
  $psi.RedirectStandardOutput = $true
  $p = [Diagnostics.Process]::Start($psi)
  $out = $p.StandardOutput.ReadToEnd()
  $p.WaitForExit()
  return $out
}

# Checks that `path` has a protected DACL (nothing inherited) of exactly
# one full-access entry for each SID in `sids`.
function AclCheck([string]$name, [string]$path, [string[]]$sids) {
  if (-not (Test-Path -LiteralPath $path)) {
    Check $name $false "$path exists" "missing"
    return
  }
  $acl = Get-Acl -LiteralPath $path
  $seen = @($acl.Access | ForEach-Object {
      $sid = $_.IdentityReference.Translate([Security.Principal.SecurityIdentifier]).Value
      "$sid $($_.AccessControlType) $($_.FileSystemRights) inherited=$($_.IsInherited)"
    } | Sort-Object)
  $want = @($sids | Sort-Object -Unique | ForEach-Object { "$_ Allow FullControl inherited=False" })
  $ok = $acl.AreAccessRulesProtected -and (($seen -join "; ") -eq ($want -join "; "))
  Check $name $ok ("protected; " + ($want -join "; ")) `
    ("protected=$($acl.AreAccessRulesProtected); " + ($seen -join "; "))
}

function WaitServiceState([string]$state, [int]$seconds) {
  $deadline = (Get-Date).AddSeconds($seconds)
  do {
    $q = Sc "query Sorix"
    if ($q -match "STATE\s+:\s+\d+\s+$state") { return $q }
    Start-Sleep -Milliseconds 250
  } while ((Get-Date) -lt $deadline)
  return $q
}

$principal = New-Object Security.Principal.WindowsPrincipal(
  [Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "run this from an elevated PowerShell: ETW sessions and services need it"
}
$Exe = (Resolve-Path $Exe).Path
if ((Sc "query Sorix") -match "STATE") { throw "a service named Sorix exists already; delete it first" }
New-Item -ItemType Directory -Force -Path $WorkDir | Out-Null
$events = Join-Path $WorkDir "events.ndjson"
$log = Join-Path $WorkDir "sorix.log"
Remove-Item -Force -ErrorAction SilentlyContinue $events, $log
$marker = "sorix-check-" + [guid]::NewGuid().ToString("N").Substring(0, 12)
$timeLine = '^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} '

# --- 1. Version.
$out = & $Exe --version
Check "version line" ($out -eq "sorix 1.2.0") "sorix 1.2.0" "$out"

# --- 2. Dry run: one log line, exit 0, no session created.
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }
$err = @(& $Exe --dry-run 2>&1 | ForEach-Object { "$_" })
$code = $LASTEXITCODE
Check "dry run exit status" ($code -eq 0) "0" "$code"
Check "dry run log line" (($err.Count -eq 1) -and ($err[0] -match ($timeLine + 'dry-run: 5 ETW providers parsed OK$'))) `
  "YYYY/MM/DD HH:MM:SS dry-run: 5 ETW providers parsed OK" ($err -join " | ")
Check "dry run leaves no session" (-not (SessionRunning "SorixSensor")) "no SorixSensor session" "a SorixSensor session runs"

# --- 3. A stale session of the agent's name, as an earlier crash leaves it.
& logman start SorixSensor -rt -ets | Out-Null
Check "stale session created" (SessionRunning "SorixSensor") "logman started SorixSensor" "logman failed ($LASTEXITCODE)"

# --- 4. Service install, start.
# binPath= "\"EXE\" --sink=file --file=\"EVENTS\" ...": sc.exe reads \" as a quote.
$bin = "\`"$Exe\`" --sink=file --file=\`"$events\`" --log-file=\`"$log\`" --host=hp-check"
$out = Sc "create Sorix binPath= `"$bin`" start= demand"
Check "sc.exe create" ($out -match "CreateService SUCCESS") "[SC] CreateService SUCCESS" $out
$null = Sc "start Sorix"
$q = WaitServiceState "RUNNING" 30
Check "service running" ($q -match "RUNNING") "STATE : 4 RUNNING" $q
Start-Sleep -Seconds 3

# The stale session was replaced by the agent's own, with its providers.
$session = (& logman query SorixSensor -ets) -join "`n"
Check "stale session replaced" ($session -match "Microsoft-Windows-Kernel-Process") `
  "SorixSensor lists Microsoft-Windows-Kernel-Process" $session
$logText = if (Test-Path $log) { Get-Content -Raw $log } else { "" }
Check "capture start line" ($logText -match 'sorix: capturing exec\+dns\+connect\+powershell \(ETW\) on "hp-check" \(sink=file\)') `
  'sorix: capturing exec+dns+connect+powershell (ETW) on "hp-check" (sink=file)' $logText

# --- 5. Activity.
$notepad = Start-Process -FilePath notepad.exe -PassThru
Start-Sleep -Seconds 1
Stop-Process -Id $notepad.Id -Force

# nslookup asks the DNS server itself, not through the DNS client service,
# so Microsoft-Windows-DNS-Client logs nothing for it; Resolve-DnsName goes
# through the service and must be seen.
$nsName = "$marker-ns.example.com"
$rdName = "$marker-rd.example.com"
& nslookup $nsName 2>&1 | Out-Null
Resolve-DnsName -Name $rdName -ErrorAction SilentlyContinue | Out-Null

if ($ConnectTo) {
  $connectIP, $port = $ConnectTo.Split(":")
  $port = [int]$port
  $tnc = Test-NetConnection -ComputerName $connectIP -Port $port -WarningAction SilentlyContinue
} else {
  $connectIP = "127.0.0.1"
  $listener = New-Object Net.Sockets.TcpListener([Net.IPAddress]::Loopback, 0)
  $listener.Start()
  $port = $listener.LocalEndpoint.Port
  $tnc = Test-NetConnection -ComputerName $connectIP -Port $port -WarningAction SilentlyContinue
  $listener.Stop()
}
Check "Test-NetConnection reached the listener" ($tnc.TcpTestSucceeded) "TcpTestSucceeded True" "$($tnc.TcpTestSucceeded)"

# PowerShell logs every script block when script block logging is on by
# policy, otherwise only those it finds suspicious; the VirtualAlloc string
# makes this one suspicious so that it is logged either way.
& powershell.exe -NoProfile -Command "`$m = '$marker'; `$null = 'VirtualAlloc'; Write-Output `$m" | Out-Null

Start-Sleep -Seconds 5  # the session's flush timer is 1 s

# --- 6. Service stop.
# A lookup just before the stop is still in the session's buffers (flushed
# once a second): the stop hands it over and it must be recorded.
$lastName = "$marker-last.example.com"
Resolve-DnsName -Name $lastName -ErrorAction SilentlyContinue | Out-Null
$null = Sc "stop Sorix"
$q = WaitServiceState "STOPPED" 30
Check "service stopped" ($q -match "STOPPED") "STATE : 1 STOPPED" $q
Check "service exit code 0" ($q -match "WIN32_EXIT_CODE\s+:\s+0\s") "WIN32_EXIT_CODE : 0" $q
$logText = if (Test-Path $log) { Get-Content -Raw $log } else { "" }
Check "shutting down line" ($logText -match ($timeLine.TrimStart('^') + 'shutting down')) "... shutting down" $logText
Check "session gone after stop" (-not (SessionRunning "SorixSensor")) "no SorixSensor session" "SorixSensor still runs"

# --- 7. What was captured.
$lines = if (Test-Path $events) { @(Get-Content $events) } else { @() }
$records = $lines | ForEach-Object { $_ | ConvertFrom-Json }
Check "every line is a record of hp-check" (@($records | Where-Object { $_.host -ne "hp-check" }).Count -eq 0) `
  'host "hp-check" on every line' "$($lines.Count) lines"

$exec = $records | Where-Object { $_.kind -eq "process.exec" -and $_.process.pid -eq $notepad.Id }
Check "notepad start" ($null -ne $exec -and $exec.exec.filename -like "*\notepad.exe") `
  "process.exec with pid $($notepad.Id) and filename ...\notepad.exe" ($exec | ConvertTo-Json -Compress)

$dns = $records | Where-Object { $_.kind -eq "network.dns" -and $_.dns.qname -eq $rdName }
Check "Resolve-DnsName query" ($null -ne $dns) "network.dns with qname $rdName" "none"
$last = $records | Where-Object { $_.kind -eq "network.dns" -and $_.dns.qname -eq $lastName }
Check "lookup just before the stop" ($null -ne $last) "network.dns with qname $lastName" "none"
$ns = $records | Where-Object { $_.kind -eq "network.dns" -and $_.dns.qname -eq $nsName }
Write-Host "INFO  nslookup query seen: $($null -ne $ns) (not expected)"

$conn = $records | Where-Object {
  $_.kind -eq "network.connect" -and $_.connect.dst_ip -eq $connectIP -and $_.connect.dst_port -eq $port }
Check "Test-NetConnection connect" ($null -ne $conn -and $conn.connect.proto -eq "tcp") `
  "network.connect to ${connectIP}:$port, proto tcp" ($conn | ConvertTo-Json -Compress)

$cmd = $records | Where-Object { $_.kind -eq "shell.command" -and $_.command.line -like "*$marker*" }
Check "script block" ($null -ne $cmd) "shell.command whose line holds $marker" "none"

# --- 8. Clean up.
$out = Sc "delete Sorix"
Check "sc.exe delete" ($out -match "DeleteService SUCCESS") "[SC] DeleteService SUCCESS" $out

# --- 9. A console capture with the collector sink: the modules it loads.
# A console process that has loaded user32.dll or gdi32.dll no longer gets
# CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT. The collector port is a closed
# one, so batches fail and go to the spool.
$consoleDir = Join-Path $WorkDir "console"
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $consoleDir
New-Item -ItemType Directory -Force -Path $consoleDir | Out-Null
$keyFile = Join-Path $consoleDir "key"
Set-Content -Path $keyFile -Value "check-key" -Encoding Ascii
$consoleLog = Join-Path $consoleDir "console.log"
$spool = Join-Path $consoleDir "spool"
$closed = New-Object Net.Sockets.TcpListener([Net.IPAddress]::Loopback, 0)
$closed.Start()
$closedPort = $closed.LocalEndpoint.Port
$closed.Stop()
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }
$console = Start-Process -FilePath $Exe -PassThru -WindowStyle Minimized -ArgumentList @(
  "--sink=collector", "--collector-url=http://127.0.0.1:$closedPort",
  "--key-file=`"$keyFile`"", "--spool-dir=`"$spool`"", "--log-file=`"$consoleLog`"")
$deadline = (Get-Date).AddSeconds(30)
do {
  Start-Sleep -Milliseconds 500
  $consoleText = if (Test-Path $consoleLog) { Get-Content -Raw $consoleLog } else { "" }
} while ($consoleText -notmatch "sorix: capturing" -and -not $console.HasExited -and (Get-Date) -lt $deadline)
# One failed post, so that the HTTP client has done all it does.
Start-Process -FilePath cmd.exe -ArgumentList "/c", "exit 0" -WindowStyle Hidden -Wait
Start-Sleep -Seconds 5
$modules = @((Get-Process -Id $console.Id -ErrorAction SilentlyContinue).Modules | ForEach-Object { $_.ModuleName.ToLowerInvariant() })
Check "console capture running" ($modules.Count -gt 0) "sorix.exe running with its modules listed" $consoleText
$gui = @($modules | Where-Object { $_ -in @("user32.dll", "gdi32.dll") })
Check "console capture loads neither user32 nor gdi32" ($gui.Count -eq 0) "no user32.dll, no gdi32.dll" ($gui -join ", ")
Write-Host "INFO  modules: $($modules -join ' ')"

# --- 10. Access rules of what the agent created: open to the user it runs
# as, SYSTEM and Administrators only, never inherited from the parent.
$system = "S-1-5-18"
$admins = "S-1-5-32-544"
$me = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value
AclCheck "events file of the service" $events @($system, $admins)
AclCheck "log file of the service" $log @($system, $admins)
AclCheck "log file of the console run" $consoleLog @($me, $system, $admins)
AclCheck "spool directory" $spool @($me, $system, $admins)
$deadline = (Get-Date).AddSeconds(20)
do {
  $spooled = @(Get-ChildItem -LiteralPath $spool -Filter *.ndjson -ErrorAction SilentlyContinue)
  if ($spooled.Count -eq 0) { Start-Sleep -Milliseconds 500 }
} while ($spooled.Count -eq 0 -and (Get-Date) -lt $deadline)
if ($spooled.Count -gt 0) {
  AclCheck "spool file" $spooled[0].FullName @($me, $system, $admins)
} else {
  Check "spool file" $false "a *.ndjson file in $spool" "none"
}
# A file that exists keeps its rules, as a POSIX file keeps its mode: a log
# file made beforehand, with what its directory passes on, is appended to.
$existing = Join-Path $consoleDir "existing.log"
New-Item -ItemType File -Path $existing | Out-Null
$aclBefore = (Get-Acl -LiteralPath $existing).Sddl
& $Exe --dry-run "--log-file=$existing" 2>&1 | Out-Null
$aclAfter = (Get-Acl -LiteralPath $existing).Sddl
Check "existing log file keeps its rules" ($aclBefore -eq $aclAfter) $aclBefore $aclAfter

# Spool renames under a scanner: a job opens each new temporary spool file
# without FILE_SHARE_DELETE for 300 ms, as a virus scanner does, while the
# console run spools; the rename waits for it (up to about a second), so no
# batch is lost. A loopback http:// URL gets no clear-text warning.
$scanner = Start-Job -ArgumentList $spool -ScriptBlock {
  param($dir)
  $until = (Get-Date).AddSeconds(12)
  while ((Get-Date) -lt $until) {
    foreach ($f in @(Get-ChildItem -LiteralPath $dir -Force -Filter "*.ndjson.tmp" -ErrorAction SilentlyContinue)) {
      try { $s = [IO.File]::Open($f.FullName, 'Open', 'Read', 'ReadWrite'); Start-Sleep -Milliseconds 300; $s.Close() } catch {}
    }
    Start-Sleep -Milliseconds 5
  }
}
for ($i = 0; $i -lt 10; $i++) {
  Start-Process -FilePath cmd.exe -ArgumentList "/c", "exit 0" -WindowStyle Hidden -Wait
  Start-Sleep -Seconds 1
}
Wait-Job $scanner | Out-Null
Remove-Job $scanner
$consoleText = Get-Content -Raw $consoleLog
Check "spool renames wait for a scanner" ($consoleText -notmatch "collector: write spool") `
  "no 'collector: write spool' line" (@($consoleText -split "`n" | Where-Object { $_ -match "write spool" }) -join " | ")
Check "no clear-text warning for a loopback URL" ($consoleText -notmatch "travel unencrypted") "none" $consoleText

Stop-Process -Id $console.Id -Force -ErrorAction SilentlyContinue
$console.WaitForExit()
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }

# --- 11. Two instances: the second ends at start-up with status 1 and a
# line naming the session, and the first captures on. Once the first is
# killed (its lock abandoned, its session left behind), the next one starts
# and replaces that session.
$twoDir = Join-Path $WorkDir "two"
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $twoDir
New-Item -ItemType Directory -Force -Path $twoDir | Out-Null
function StartConsoleRun([string]$tag) {
  $logPath = Join-Path $twoDir "$tag.log"
  $p = Start-Process -FilePath $Exe -PassThru -WindowStyle Minimized -ArgumentList @(
    "--sink=file", "--file=`"$(Join-Path $twoDir "$tag.ndjson")`"", "--log-file=`"$logPath`"")
  $deadline = (Get-Date).AddSeconds(30)
  do {
    Start-Sleep -Milliseconds 500
    $text = if (Test-Path $logPath) { Get-Content -Raw $logPath } else { "" }
  } while ($text -notmatch "sorix: capturing" -and -not $p.HasExited -and (Get-Date) -lt $deadline)
  return $p
}
$first = StartConsoleRun "first"
$second = StartConsoleRun "second"
$secondEnded = $second.WaitForExit(30000)
Check "second instance refuses" ($secondEnded -and $second.ExitCode -eq 1) "exit status 1" `
  $(if ($secondEnded) { "exit status $($second.ExitCode)" } else { "still running" })
$refusal = 'sorix: ETW session SorixSensor is in use by another sorix agent on this machine'
$secondLog = Get-Content -Raw (Join-Path $twoDir "second.log") -ErrorAction SilentlyContinue
Check "second instance names the session" ("$secondLog" -match [regex]::Escape($refusal)) $refusal "$secondLog"
Check "first instance still captures" ((-not $first.HasExited) -and (SessionRunning "SorixSensor")) `
  "running, SorixSensor runs" "exited or no SorixSensor session"
Stop-Process -Id $first.Id -Force -ErrorAction SilentlyContinue
$first.WaitForExit()
$third = StartConsoleRun "third"
Check "a killed instance's lock and session are taken over" (-not $third.HasExited) "running" "exited"
$second = $third
foreach ($p in @($first, $second)) { Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue }
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }

# --- 12. A console run posting to an https:// collector on another host:
# the modules it has loaded once the TLS and proxy code has run (WinHTTP,
# Schannel). None of them may bring user32.dll or gdi32.dll along. Any
# answer will do, an error status included: only the post matters here.
$tlsDir = Join-Path $WorkDir "tls"
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $tlsDir
New-Item -ItemType Directory -Force -Path $tlsDir | Out-Null
$tlsKey = Join-Path $tlsDir "key"
Set-Content -Path $tlsKey -Value "check-key" -Encoding Ascii
$tlsLog = Join-Path $tlsDir "tls.log"
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }
$tlsRun = Start-Process -FilePath $Exe -PassThru -WindowStyle Minimized -ArgumentList @(
  "--sink=collector", "--collector-url=$HttpsUrl", "--key-file=`"$tlsKey`"",
  "--spool-dir=`"$(Join-Path $tlsDir "spool")`"", "--log-file=`"$tlsLog`"")
$deadline = (Get-Date).AddSeconds(30)
do {
  Start-Sleep -Milliseconds 500
  $tlsText = if (Test-Path $tlsLog) { Get-Content -Raw $tlsLog } else { "" }
} while ($tlsText -notmatch "sorix: capturing" -and -not $tlsRun.HasExited -and (Get-Date) -lt $deadline)
Start-Process -FilePath cmd.exe -ArgumentList "/c", "exit 0" -WindowStyle Hidden -Wait
Start-Sleep -Seconds 12  # a batch (2 s) and its post (10 s at most)
$tlsModules = @((Get-Process -Id $tlsRun.Id -ErrorAction SilentlyContinue).Modules | ForEach-Object { $_.ModuleName.ToLowerInvariant() })
Check "https run running" ($tlsModules.Count -gt 0) "sorix.exe running with its modules listed" $tlsText
Check "https run has loaded WinHTTP" ($tlsModules -contains "winhttp.dll") "winhttp.dll loaded" ($tlsModules -join " ")
$tlsGui = @($tlsModules | Where-Object { $_ -in @("user32.dll", "gdi32.dll") })
Check "https run loads neither user32 nor gdi32" ($tlsGui.Count -eq 0) "no user32.dll, no gdi32.dll" ($tlsGui -join ", ")
Write-Host "INFO  https run to ${HttpsUrl}: schannel.dll loaded: $($tlsModules -contains 'schannel.dll')"
Write-Host "INFO  https run modules: $($tlsModules -join ' ')"
Write-Host "INFO  https run log: $($tlsText -replace "`r?`n", ' | ')"
Stop-Process -Id $tlsRun.Id -Force -ErrorAction SilentlyContinue
$tlsRun.WaitForExit()
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }

# --- 13. The key from $HP_SENSOR_KEY holds characters that no ANSI code
# page has: the post's Authorization header carries its UTF-8 bytes.
$envDir = Join-Path $WorkDir "env"
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $envDir
New-Item -ItemType Directory -Force -Path $envDir | Out-Null
$envLog = Join-Path $envDir "env.log"
$envKey = "k-" + [char]0x043A + [char]0x043B + [char]0x044E + [char]0x0447 + "-" + [char]0x9375
$collector = New-Object Net.Sockets.TcpListener([Net.IPAddress]::Loopback, 0)
$collector.Start()
$collectorPort = $collector.LocalEndpoint.Port
$savedKey = $env:HP_SENSOR_KEY
$env:HP_SENSOR_KEY = $envKey
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }
$envRun = Start-Process -FilePath $Exe -PassThru -WindowStyle Minimized -ArgumentList @(
  "--sink=collector", "--collector-url=http://127.0.0.1:$collectorPort", "--log-file=`"$envLog`"")
$env:HP_SENSOR_KEY = $savedKey
Start-Sleep -Seconds 3
Start-Process -FilePath cmd.exe -ArgumentList "/c", "exit 0" -WindowStyle Hidden -Wait
$request = ""
$accept = $null
$deadline = (Get-Date).AddSeconds(30)
while ($request -notmatch "`r`n`r`n" -and (Get-Date) -lt $deadline) {
  # One accept at a time: a new one only once the last has taken a client.
  if ($null -eq $accept) { $accept = $collector.AcceptTcpClientAsync() }
  if (-not $accept.Wait(1000)) { continue }
  $client = $accept.Result
  $accept = $null
  $stream = $client.GetStream()
  $stream.ReadTimeout = 5000
  $bytes = New-Object Collections.Generic.List[byte]
  $buf = New-Object byte[] 4096
  try {
    while ($true) {
      $n = $stream.Read($buf, 0, $buf.Length)
      if ($n -le 0) { break }
      $bytes.AddRange([byte[]]$buf[0..($n - 1)])
      # Latin-1 keeps one character a byte, so the header's bytes can be
      # compared as they came.
      $request = [Text.Encoding]::GetEncoding(28591).GetString($bytes.ToArray())
      if ($request -match "`r`n`r`n") { break }
    }
    $reply = [Text.Encoding]::ASCII.GetBytes("HTTP/1.1 200 OK`r`nContent-Length: 0`r`nConnection: close`r`n`r`n")
    $stream.Write($reply, 0, $reply.Length)
  } catch {
  }
  $client.Close()
}
$collector.Stop()
$wantHeader = "Authorization: Bearer " +
  [Text.Encoding]::GetEncoding(28591).GetString([Text.Encoding]::UTF8.GetBytes($envKey))
$seenHeader = @($request -split "`r`n" | Where-Object { $_ -like "Authorization:*" }) -join " "
Check "key from the environment sent as UTF-8" ($request.Contains("`r`n$wantHeader`r`n")) `
  "$wantHeader (UTF-8 bytes shown as Latin-1)" $seenHeader
Stop-Process -Id $envRun.Id -Force -ErrorAction SilentlyContinue
$envRun.WaitForExit()
if (SessionRunning "SorixSensor") { & logman stop SorixSensor -ets | Out-Null }

# --- 14. The service without --log-file: its lines go to the Application
# event log under the source "Sorix" and show with their text; it accepts
# the preshutdown control; a stop sends or spools the last batch before the
# service reports STOPPED (the collector is down here, so it spools), with
# stop-pending reports carrying a check point and a wait hint meanwhile.
$svcDir = Join-Path $WorkDir "service-eventlog"
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $svcDir
New-Item -ItemType Directory -Force -Path $svcDir | Out-Null
$svcKey = Join-Path $svcDir "key"
Set-Content -Path $svcKey -Value "check-key" -Encoding Ascii
$svcSpool = Join-Path $svcDir "spool"
$madeSource = $false
if (-not [Diagnostics.EventLog]::SourceExists("Sorix")) {
  $source = New-Object Diagnostics.EventSourceCreationData("Sorix", "Application")
  $source.MessageResourceFile = $Exe
  [Diagnostics.EventLog]::CreateEventSource($source)
  $madeSource = $true
}
$since = Get-Date
$bin = "\`"$Exe\`" --sink=collector --collector-url=http://127.0.0.1:$closedPort --key-file=\`"$svcKey\`" --spool-dir=\`"$svcSpool\`" --host=hp-check"
$out = Sc "create Sorix binPath= `"$bin`" start= demand"
Check "sc.exe create (no log file)" ($out -match "CreateService SUCCESS") "[SC] CreateService SUCCESS" $out
$null = Sc "start Sorix"
$q = WaitServiceState "RUNNING" 30
Check "service without a log file running" ($q -match "RUNNING") "STATE : 4 RUNNING" $q
Check "service accepts preshutdown" ($q -match "ACCEPTS_PRESHUTDOWN") "ACCEPTS_PRESHUTDOWN among the accepted controls" $q
function SorixEvents() {
  return @(Get-WinEvent -ErrorAction SilentlyContinue -FilterHashtable @{
      LogName = "Application"; ProviderName = "Sorix"; StartTime = $since })
}
$deadline = (Get-Date).AddSeconds(30)
do {
  Start-Sleep -Milliseconds 500
  $started = @(SorixEvents | Where-Object { $_.Message -match 'sorix: capturing .* \(sink=collector\)' })
} while ($started.Count -eq 0 -and (Get-Date) -lt $deadline)
$shown = @(SorixEvents | ForEach-Object { "$($_.Id): $($_.Message)" }) -join " | "
Check "capture start line in the event log" ($started.Count -gt 0 -and $started[0].Id -eq 1 -and
  $started[0].Message -match ($timeLine + 'sorix: capturing')) `
  'event 1 of Sorix: YYYY/MM/DD HH:MM:SS sorix: capturing ... (sink=collector)' $shown
$notepad = Start-Process -FilePath notepad.exe -PassThru
Start-Sleep -Milliseconds 1200  # the session's 1 s flush, within the 2 s batch
Stop-Process -Id $notepad.Id -Force
$null = Sc "stop Sorix"
$pending = @()
$deadline = (Get-Date).AddSeconds(60)
do {
  $q = Sc "query Sorix"
  if ($q -match "STOP_PENDING" -and $q -match "CHECKPOINT\s+:\s+(\S+)") {
    $cp = $Matches[1]
    $hint = if ($q -match "WAIT_HINT\s+:\s+(\S+)") { $Matches[1] } else { "?" }
    $pending += "checkpoint $cp wait hint $hint"
  }
  if ($q -match "STOPPED") { break }
  Start-Sleep -Milliseconds 100
} while ((Get-Date) -lt $deadline)
# Read at once: what is in the spool now was there when STOPPED came.
$spooledNow = @(Get-ChildItem -LiteralPath $svcSpool -Filter *.ndjson -ErrorAction SilentlyContinue)
$spooledRecords = @($spooledNow | ForEach-Object { Get-Content -LiteralPath $_.FullName } |
  ForEach-Object { $_ | ConvertFrom-Json })
Check "service without a log file stopped" ($q -match "STOPPED" -and $q -match "WIN32_EXIT_CODE\s+:\s+0\s") "STATE : 1 STOPPED, WIN32_EXIT_CODE : 0" $q
$spooledExec = @($spooledRecords | Where-Object { $_.kind -eq "process.exec" -and $_.process.pid -eq $notepad.Id })
Check "last batch spooled before STOPPED" ($spooledExec.Count -gt 0) `
  "notepad's process.exec (pid $($notepad.Id)) in the spool when STOPPED is reported" "$($spooledRecords.Count) records in $($spooledNow.Count) files"
Write-Host "INFO  stop pending seen: $(if ($pending.Count) { ($pending | Select-Object -Unique) -join ', ' } else { 'none (the stop was quicker than the polling)' })"
$down = @(SorixEvents | Where-Object { $_.Message -match 'shutting down' })
$shown = @(SorixEvents | ForEach-Object { "$($_.Id): $($_.Message)" }) -join " | "
Check "shutting down line in the event log" ($down.Count -gt 0) "... shutting down" $shown
$out = Sc "delete Sorix"
Check "sc.exe delete (no log file)" ($out -match "DeleteService SUCCESS") "[SC] DeleteService SUCCESS" $out
if ($madeSource) { [Diagnostics.EventLog]::DeleteEventSource("Sorix") }

Write-Host ""
if ($script:failed -gt 0) {
  Write-Host "$($script:failed) check(s) failed; files in $WorkDir" -ForegroundColor Red
  exit 1
}
Write-Host "all checks passed"
exit 0

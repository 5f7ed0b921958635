@echo off
rem Installs CorvaneServer as a service from the unpacked zip, as the MSI does: the
rem programs into "%ProgramFiles%\Corvane Server" (where only administrators write), the
rem service under its virtual account NT SERVICE\CorvaneServer, started with Windows and
rem restarted 5 s after a failure, its event source, and the configuration directory
rem "%ProgramData%\Corvane Server\Config" with rights for SYSTEM and the administrators to
rem write and the service to read. Run it as an administrator. Run again, it replaces the
rem programs and the service; the configuration stays. It stops at the first step that fails.
rem
rem Every tool is called by its full path: cmd runs a program or script of a bare name from the
rem current folder before it searches PATH.
rem Each step clears ERRORLEVEL first: cmd's own commands leave it as it was when they succeed.
setlocal EnableExtensions
set "service=CorvaneServer"
set "programs=%ProgramFiles%\Corvane Server"
set "exe=%programs%\CorvaneServer.exe"
set "config=%ProgramData%\Corvane Server\Config"
set "source=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%"
rem The service's own security identifier (from its name), so that icacls needs no lookup.
set "account=*S-1-5-80-2685332391-3332482080-2457386316-85645902-1266097067"
set "sc=%SystemRoot%\System32\sc.exe"
set "net=%SystemRoot%\System32\net.exe"
set "find=%SystemRoot%\System32\find.exe"
set "reg=%SystemRoot%\System32\reg.exe"
set "icacls=%SystemRoot%\System32\icacls.exe"

"%sc%" query %service% >nul 2>&1
if errorlevel 1 goto :copy
echo The service %service% is installed already; it is stopped and made again.
"%sc%" query %service% | "%find%" "STOPPED" >nul
if not errorlevel 1 goto :delete
(call )
"%net%" stop %service%
if errorlevel 1 (set "step=stopping the service" & goto :failed)
:delete
(call )
"%sc%" delete %service% >nul
if errorlevel 1 (set "step=deleting the old service" & goto :failed)

:copy
if exist "%programs%\licenses" goto :copied_directory
(call )
mkdir "%programs%\licenses"
if errorlevel 1 (set "step=making %programs%" & goto :failed)
:copied_directory
(call )
copy /y "%~dp0CorvaneServer.exe" "%programs%\" >nul
if errorlevel 1 (set "step=copying CorvaneServer.exe" & goto :failed)
copy /y "%~dp0corvane-client.exe" "%programs%\" >nul
if errorlevel 1 (set "step=copying corvane-client.exe" & goto :failed)
copy /y "%~dp0README.txt" "%programs%\" >nul
if errorlevel 1 (set "step=copying README.txt" & goto :failed)
copy /y "%~dp0VERSIONS.txt" "%programs%\" >nul
if errorlevel 1 (set "step=copying VERSIONS.txt" & goto :failed)
copy /y "%~dp0config.json" "%programs%\" >nul
if errorlevel 1 (set "step=copying config.json" & goto :failed)
copy /y "%~dp0licenses\*.txt" "%programs%\licenses\" >nul
if errorlevel 1 (set "step=copying the licenses" & goto :failed)

"%sc%" create %service% binPath= "\"%exe%\"" start= auto obj= "NT SERVICE\%service%" DisplayName= "Corvane Server" >nul
if errorlevel 1 (set "step=creating the service" & goto :failed)
"%sc%" description %service% "TLS 1.3 server for Corvane clients" >nul
if errorlevel 1 (set "step=describing the service" & goto :failed)
rem Restarted 5 s after a failure, as the Linux unit is; a stop with an exit code other than
rem 0 counts as a failure too.
"%sc%" failure %service% reset= 86400 actions= restart/5000 >nul
if errorlevel 1 (set "step=setting the failure actions" & goto :failed)
"%reg%" add "HKLM\SYSTEM\CurrentControlSet\Services\%service%" /v FailureActionsOnNonCrashFailures /t REG_DWORD /d 1 /f >nul
if errorlevel 1 (set "step=setting the failure flag" & goto :failed)

rem The event log reads the entries' texts from the program's message table.
"%reg%" add "%source%" /v EventMessageFile /t REG_EXPAND_SZ /d "%exe%" /f >nul
if errorlevel 1 (set "step=registering the event source" & goto :failed)
"%reg%" add "%source%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 (set "step=registering the event source" & goto :failed)

if exist "%config%\certs" goto :made_certs
(call )
mkdir "%config%\certs"
if errorlevel 1 (set "step=making %config%\certs" & goto :failed)
:made_certs
if exist "%config%\private" goto :made_private
(call )
mkdir "%config%\private"
if errorlevel 1 (set "step=making %config%\private" & goto :failed)
:made_private
rem Config\ and certs\: SYSTEM and the administrators write, the service and the users read.
rem private\: read by the service alone, beside SYSTEM and the administrators.
"%icacls%" "%config%" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "%account%:(OI)(CI)RX" "*S-1-5-32-545:(OI)(CI)RX" >nul
if errorlevel 1 (set "step=setting the rights of %config%" & goto :failed)
"%icacls%" "%config%\private" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "%account%:(OI)(CI)R" >nul
if errorlevel 1 (set "step=setting the rights of %config%\private" & goto :failed)
if exist "%config%\config.json" goto :done
(call )
copy "%~dp0config.json" "%config%\config.json" >nul
if errorlevel 1 (set "step=copying config.json into %config%" & goto :failed)

:done
echo CorvaneServer is installed in %programs%. Put the certificate chain and its key into
echo   %config%\certs\corvane-server.pem
echo   %config%\private\corvane-server.key.pem
echo and start it with: sc start %service%
exit /b 0

:failed
echo install-service: %step% failed; nothing further was done. 1>&2
exit /b 1

@echo off
rem Installs CorvaneServer as a service from the unpacked zip, as the MSI does: the
rem programs into "%ProgramFiles%\Corvane Server" (where only administrators write), the
rem service under its virtual account NT SERVICE\CorvaneServer, started with Windows and
rem restarted 5 s after a failure (five starts in a minute at most), its event source, and the
rem configuration directory "%ProgramData%\Corvane Server\Config", which SYSTEM and the
rem administrators write and the service reads. Run it as an administrator.
rem
rem Run again, it updates the programs and the service in place and keeps the configuration; a
rem service that ran is stopped for the replacement of the programs and started again. It stops
rem at the first step that fails. Nothing changes before every file of the zip is copied; a
rem failure after that leaves the service registered with whole programs, and running again if
rem it ran before.
rem
rem Every tool is called by its full path: cmd runs a program or script of a bare name from the
rem current folder before it searches PATH.
rem Each step clears ERRORLEVEL first: cmd's own commands leave it as it was when they succeed.
setlocal EnableExtensions
set "service=CorvaneServer"
set "zip=%~dp0"
set "programs=%ProgramFiles%\Corvane Server"
set "exe=%programs%\CorvaneServer.exe"
set "files=CorvaneServer.exe corvane-client.exe README.txt VERSIONS.txt config.json"
rem Beside the installed programs, on their volume: moving between them is a rename.
set "new=%programs%\new"
set "previous=%programs%\previous"
set "config=%ProgramData%\Corvane Server\Config"
set "source=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%"
set "sc=%SystemRoot%\System32\sc.exe"
set "net=%SystemRoot%\System32\net.exe"
set "find=%SystemRoot%\System32\find.exe"
set "reg=%SystemRoot%\System32\reg.exe"
set "outcome=nothing was changed"
set "restart="

rem A goto inside a for loop ends the loop in Windows's cmd but not in wine's: each loop sets
rem the step that failed and does nothing once it is set, and the goto follows the loop.
set "step="
for %%f in (%files%) do if not defined step if not exist "%zip%%%f" set "step=finding %%f beside install-service.cmd"
if not defined step if not exist "%zip%licenses\*.txt" set "step=finding the licenses beside install-service.cmd"
if not defined step if not exist "%zip%corvane-config-setup.exe" set "step=finding corvane-config-setup.exe beside install-service.cmd"
if defined step goto :failed

rem The configuration directory, before the service is touched: what another user put into
rem "%ProgramData%\Corvane Server" beforehand is moved aside, and each entry so moved is named.
rem It makes what is missing, config.json from the sample.
(call )
"%zip%corvane-config-setup.exe" "%ProgramData%\Corvane Server"
if errorlevel 1 (set "step=making the configuration directory" & goto :failed)

rem Left by a run that was cut short.
if exist "%new%" rmdir /s /q "%new%"
if exist "%new%" (set "step=removing %new%" & goto :failed)
if exist "%previous%" rmdir /s /q "%previous%"
if exist "%previous%" (set "step=removing %previous%" & goto :failed)
(call )
mkdir "%new%\licenses"
if errorlevel 1 (set "step=making %new%" & goto :failed)
for %%f in (%files%) do call :stage_file %%f
if defined step goto :unstage
(call )
copy /y "%zip%licenses\*.txt" "%new%\licenses\" >nul
if errorlevel 1 (set "step=copying the licenses" & goto :unstage)

set "register=create"
"%sc%" query %service% >nul 2>&1
if errorlevel 1 goto :replace
set "register=config"
echo The service %service% is installed already; it is updated in place.
"%sc%" query %service% | "%find%" "STOPPED" >nul
if not errorlevel 1 goto :replace
(call )
"%net%" stop %service%
if errorlevel 1 (set "step=stopping the service" & goto :unstage)
set "restart=1"

:replace
(call )
mkdir "%previous%"
if errorlevel 1 (set "step=making %previous%" & goto :unstage)
set "outcome=nothing further was done"
for %%f in (%files% licenses) do call :replace_file %%f
if defined step goto :failed
rem The old programs can still be open (a process that has not quite ended); a later run
rem removes them then.
rmdir /s /q "%previous%" 2>nul
rmdir /s /q "%new%" 2>nul

rem An existing service is changed in place: deleted, it could stay marked for deletion (while
rem a handle to it is open) and a new one of its name could not be made.
(call )
"%sc%" %register% %service% binPath= "\"%exe%\"" start= auto obj= "NT SERVICE\%service%" DisplayName= "Corvane Server" >nul
if errorlevel 1 (set "step=registering the service (sc %register%)" & goto :failed)
"%sc%" description %service% "TLS 1.3 server for Corvane clients" >nul
if errorlevel 1 (set "step=describing the service" & goto :failed)
rem As the Linux unit: restarted 5 s after a failure, five starts in a minute at most, then left
rem stopped; a minute without a failure starts the count again. A stop with an exit code other
rem than 0 counts as a failure too.
"%sc%" failure %service% reset= 60 actions= restart/5000/restart/5000/restart/5000/restart/5000//0 >nul
if errorlevel 1 (set "step=setting the failure actions" & goto :failed)
"%sc%" failureflag %service% 1 >nul
if errorlevel 1 (set "step=setting the failure flag" & goto :failed)
rem The service's own identifier in its token, where the rights below name it.
"%sc%" sidtype %service% unrestricted >nul
if errorlevel 1 (set "step=setting the service's SID type" & goto :failed)

rem The event log reads the entries' texts from the program's message table.
"%reg%" add "%source%" /v EventMessageFile /t REG_EXPAND_SZ /d "%exe%" /f >nul
if errorlevel 1 (set "step=registering the event source" & goto :failed)
"%reg%" add "%source%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 (set "step=registering the event source" & goto :failed)

if not defined restart goto :installed
set "restart="
(call )
"%net%" start %service%
if errorlevel 1 (set "step=starting the service again" & goto :failed)
:installed
echo CorvaneServer is installed in %programs%. Put the certificate chain and its key into
echo   %config%\certs\corvane-server.pem
echo   %config%\private\corvane-server.key.pem
echo and start it with: sc start %service%
exit /b 0

rem Copies the zip's %1 into %new%.
:stage_file
if defined step exit /b
(call )
copy /y "%zip%%~1" "%new%\" >nul
if errorlevel 1 set "step=copying %~1"
exit /b

rem Moves the installed %1 into %previous% and the new one from %new% into its place; puts the
rem installed one back when the new one cannot take it.
:replace_file
if defined step exit /b
(call )
if not exist "%programs%\%~1" goto :move_new
move "%programs%\%~1" "%previous%\" >nul
if errorlevel 1 (set "step=replacing %~1" & exit /b)
:move_new
move "%new%\%~1" "%programs%\" >nul
if not errorlevel 1 exit /b
set "step=replacing %~1"
if exist "%previous%\%~1" move "%previous%\%~1" "%programs%\" >nul
exit /b

:unstage
rmdir /s /q "%new%" 2>nul
:failed
echo install-service: %step% failed; %outcome%. 1>&2
if not defined restart exit /b 1
"%net%" start %service%
exit /b 1

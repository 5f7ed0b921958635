@echo off
rem Stops and removes the CorvaneServer service, its event source and the programs in
rem "%ProgramFiles%\Corvane Server"; the configuration in "%ProgramData%\Corvane Server"
rem stays. Run it as an administrator. It stops at the first step that fails.
rem
rem Every tool is called by its full path: cmd runs a program or script of a bare name from the
rem current folder before it searches PATH.
rem Each step clears ERRORLEVEL first: cmd's own commands leave it as it was when they succeed.
setlocal EnableExtensions
set "service=CorvaneServer"
set "programs=%ProgramFiles%\Corvane Server"
set "source=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%service%"
set "sc=%SystemRoot%\System32\sc.exe"
set "net=%SystemRoot%\System32\net.exe"
set "find=%SystemRoot%\System32\find.exe"
set "reg=%SystemRoot%\System32\reg.exe"

"%sc%" query %service% >nul 2>&1
if errorlevel 1 goto :source
"%sc%" query %service% | "%find%" "STOPPED" >nul
if not errorlevel 1 goto :delete
(call )
"%net%" stop %service%
if errorlevel 1 (set "step=stopping the service" & goto :failed)
:delete
(call )
"%sc%" delete %service% >nul
if errorlevel 1 (set "step=deleting the service" & goto :failed)

:source
"%reg%" query "%source%" >nul 2>&1
if errorlevel 1 goto :programs
(call )
"%reg%" delete "%source%" /f >nul
if errorlevel 1 (set "step=removing the event source" & goto :failed)

:programs
if not exist "%programs%" goto :done
(call )
rmdir /s /q "%programs%"
if exist "%programs%" (set "step=removing %programs%" & goto :failed)

:done
echo CorvaneServer is removed; its configuration stays in %ProgramData%\Corvane Server.
exit /b 0

:failed
echo uninstall-service: %step% failed; nothing further was done. 1>&2
exit /b 1

# Standard autocorrelation pitch analysis with a 5 ms time step; writes time,f0 (0 = unvoiced).
# The paths must be absolute (Praat resolves relative paths against this script's folder).
# An output of "none" only analyses, for timing.
form Pitch track
  sentence input
  real floor 75
  real ceiling 600
  sentence output
endform
sound = Read from file: input$
pitch = To Pitch: 0.005, floor, ceiling
n = Get number of frames
if output$ <> "none"
  writeFileLine: output$, "time,f0"
  for i to n
    t = Get time from frame number: i
    f = Get value in frame: i, "Hertz"
    if f = undefined
      f = 0
    endif
    appendFileLine: output$, fixed$(t, 6), ",", fixed$(f, 3)
  endfor
endif

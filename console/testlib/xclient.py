#!/usr/bin/env python3
# A small X client for the screen session tests and benchmarks, on the display in DISPLAY.
#   xclient.py events  a window at +100+80 with a few flat coloured shapes and a smooth colour
#                      gradient; prints "ready", then
#                      "press B X Y" for each button press (window coordinates) and "key C" for
#                      each character typed into it
#   xclient.py blink   a 200x200 square at +0+0 that changes colour every 500 ms; prints
#                      "change MS #RRGGBB" (Unix time in milliseconds, the new colour) just after
#                      each change is drawn
#   xclient.py scroll [+X+Y]  a 640x400 window (at +0+0 unless told) whose lines of text scroll up
#                      continuously
#   xclient.py noise [+X+Y]   a 640x400 window of small squares that take new colours 25 times a
#                      second, so that a video encoder always has much to send
import sys
import time
import tkinter as tk

mode = sys.argv[1] if len(sys.argv) > 1 else 'events'
root = tk.Tk()
root.overrideredirect(True)


def say(line):
    print(line, flush=True)


if mode == 'events':
    root.geometry('400x300+100+80')
    c = tk.Canvas(root, width=400, height=300, bg='#3366cc', highlightthickness=0)
    c.pack()
    c.create_rectangle(20, 20, 180, 120, fill='#f0c020', outline='')
    c.create_oval(220, 40, 360, 180, fill='#20a060', outline='')
    c.create_text(200, 250, text='Vellmor screen test', fill='white', font=('DejaVu Sans', 16))
    # A smooth picture with thousands of colours, as a photograph would have.
    photo = tk.PhotoImage(width=160, height=90)
    photo.put(' '.join('{' + ' '.join(f'#{x * 255 // 159:02x}{y * 255 // 89:02x}{(x + y) * 255 // 248:02x}' for x in range(160)) + '}'
                       for y in range(90)), to=(0, 0))
    c.create_image(20, 140, image=photo, anchor='nw')
    c.bind('<ButtonPress>', lambda e: say(f'press {e.num} {e.x} {e.y}'))
    root.bind('<Key>', lambda e: e.char and say(f'key {e.char}'))
    root.after(300, lambda: (root.focus_force(), say('ready')))
elif mode == 'noise':
    import random
    root.geometry('640x400' + (sys.argv[2] if len(sys.argv) > 2 else '+0+0'))
    c = tk.Canvas(root, width=640, height=400, bg='black', highlightthickness=0)
    c.pack()
    cells = [c.create_rectangle(x, y, x + 20, y + 20, outline='') for y in range(0, 400, 20) for x in range(0, 640, 20)]
    rng = random.Random(7)

    def shuffle():
        for cell in rng.sample(cells, 200):
            c.itemconfigure(cell, fill=f'#{rng.randrange(0x1000000):06x}')
        root.after(40, shuffle)

    root.after(100, lambda: (shuffle(), say('ready')))
elif mode == 'blink':
    root.geometry('200x200+0+0')
    c = tk.Canvas(root, width=200, height=200, bg='#000000', highlightthickness=0)
    c.pack()
    colours = ['#e03030', '#30c030', '#3050e0', '#e0e030']
    n = [0]

    def change():
        c.configure(bg=colours[n[0] % len(colours)])
        n[0] += 1
        root.update_idletasks()
        root.update()
        say(f'change {int(time.time() * 1000)} {colours[(n[0] - 1) % len(colours)]}')
        root.after(500, change)
    root.after(1000, change)
    root.after(900, lambda: say('ready'))
else:
    root.geometry('640x400' + (sys.argv[2] if len(sys.argv) > 2 else '+0+0'))
    c = tk.Canvas(root, width=640, height=400, bg='white', highlightthickness=0)
    c.pack()
    items = [c.create_text(10, 20 * i, anchor='nw', font=('DejaVu Sans', 12),
                           text=f'line {i}: the quick brown fox jumps over the lazy dog {i * 7919 % 1000}')
             for i in range(24)]

    def step():
        for it in items:
            c.move(it, 0, -4)
            if c.coords(it)[1] < -20:
                c.move(it, 0, 20 * len(items))
        root.after(33, step)
    root.after(200, step)
    root.after(300, lambda: say('ready'))
root.mainloop()
